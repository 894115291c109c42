#include "messenger/internal/app/app.h"

#ifdef _WIN32
#include "pkg/service/service_program.h"

// The Windows service hxeventsapi ("run -config config.yaml"), or in the console
// (pkg/service/service_program.h).
int wmain(int argc, wchar_t** argv) {
  return hx::service::RunServiceProgram(argc, argv, "hxeventsapi", hx::messenger::app::Main);
}
#else
int main(int argc, char** argv) { return hx::messenger::app::Main(argc, argv); }
#endif
