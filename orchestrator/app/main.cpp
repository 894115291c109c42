#include "orchestrator/app/start.h"

namespace {

int OrchestratorMain(int argc, char** argv) {
  return hx::orchestrator::app::Main(std::span<char*>(argv, static_cast<std::size_t>(argc)));
}

}  // namespace

#ifdef _WIN32
#include "pkg/service/service_program.h"

// The Windows service HXAsyncOrchestrator ("start"), or in the console
// (pkg/service/service_program.h).
int wmain(int argc, wchar_t** argv) {
  return hx::service::RunServiceProgram(argc, argv, "HXAsyncOrchestrator", OrchestratorMain);
}
#else
int main(int argc, char** argv) { return OrchestratorMain(argc, argv); }
#endif
