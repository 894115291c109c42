#include "scanner/maestro/cmd/app.h"

#ifdef _WIN32
#include "pkg/service/service_program.h"

// The Windows service hxnetworksharescanner ("start -config maestro-config.yaml"), or in the
// console (pkg/service/service_program.h).
int wmain(int argc, wchar_t** argv) {
  return hx::service::RunServiceProgram(argc, argv, "hxnetworksharescanner",
                                        hx::scanner::maestro::cmd::Main);
}
#else
int main(int argc, char** argv) { return hx::scanner::maestro::cmd::Main(argc, argv); }
#endif
