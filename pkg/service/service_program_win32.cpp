#include <windows.h>

#include <Poco/Util/ServerApplication.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "os/service_registry.h"
#include "os/win32_util.h"
#include "os/windows_command_line.h"
#include "pkg/service/service_program.h"

namespace hx::service {

namespace {

// The service's status handle, once the host runs the program as the service.
std::atomic<SERVICE_STATUS_HANDLE> g_status{nullptr};
// What a stop or shut-down control does once it has been reported pending.
std::atomic<void (*)()> g_request_stop{nullptr};

void Report(DWORD state, int code) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWin32ExitCode = code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  status.dwServiceSpecificExitCode = static_cast<DWORD>(code);
  if (auto h = g_status.load()) ::SetServiceStatus(h, &status);
}

// "Stopped" must be the last state the manager hears of the service: a "stop pending" that
// arrives after it stays the service's state for good (wine's manager), or makes the end of the
// process look like a crash (Windows'). So the stop is reported pending, once, before anything
// wakes the program, and nothing is reported any more once the program has ended, which comes
// before the "stopped" of its end.
std::mutex g_report_mutex;
bool g_stop_reported = false;  // guarded by g_report_mutex
bool g_program_ended = false;  // guarded by g_report_mutex

void MarkProgramEnded() {
  std::lock_guard lock(g_report_mutex);
  g_program_ended = true;
}

// Takes the manager's controls over from POCO's handler (an own-process service has one
// handler, the last one registered), which wakes the program first and reports "stop pending"
// after: a program that ends at once reported "stopped" before it now and then.
DWORD WINAPI OnControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
      {
        std::lock_guard lock(g_report_mutex);
        if (g_stop_reported || g_program_ended) return NO_ERROR;
        g_stop_reported = true;
        Report(SERVICE_STOP_PENDING, 0);
      }
      if (auto request = g_request_stop.load()) request();
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void TakeControls(void (*request_stop)()) {
  g_request_stop = request_stop;
  g_status = ::RegisterServiceCtrlHandlerExW(L"", OnControl, nullptr);
}

// Runs the program on its own command line: POCO sees no argument of it (its option processor
// would take the program's "-config" for one of its own). In the service, the manager's stop
// raises SIGTERM (pkg/context/signals.h) unless the program has ended already.
class ServiceHost : public Poco::Util::ServerApplication {
 public:
  ServiceHost(std::vector<std::string> args, ProgramMain program)
      : args_(std::move(args)), program_(program) {}

 protected:
  int main(const std::vector<std::string>&) override {
    if (!config().getBool("application.runAsService", false)) return Program();
    std::error_code ec;
    std::filesystem::current_path(
        std::filesystem::path(os::win32::Wide(config().getString("application.dir"))), ec);
    TakeControls([] { std::raise(SIGTERM); });
    const int code = Program();
    MarkProgramEnded();
    return code;  // POCO reports the service stopped with it
  }

 private:
  int Program() { return program_(args_.Argc(), args_.Argv()); }

  os::win32::Utf8Arguments args_;
  ProgramMain program_;
};

int Register(const ServiceSwitches& sw, std::string_view name, const std::wstring& path) {
  auto& registry = os::DefaultServiceRegistry();
  std::vector<std::string> rest(sw.args.begin() + 1, sw.args.end());
  os::ServiceConfig config{
      .name = std::string(name),
      .display_name = sw.displayName.empty() ? std::string(name) : sw.displayName,
      .command_line = os::WindowsCommandLine(os::win32::Utf8(path), rest),
      .start_mode = sw.startup == "automatic" ? os::ServiceStartMode::kAutomatic
                                              : os::ServiceStartMode::kOnDemand};
  hx::Status st = registry.Create(config);
  if (st && !sw.description.empty()) st = registry.SetDescription(name, sw.description);
  if (!st) {
    std::fprintf(stderr, "Cannot register the service %.*s: %s\n", static_cast<int>(name.size()),
                 name.data(), st.error().message().c_str());
    return 1;
  }
  std::printf("The service %.*s has been registered.\n", static_cast<int>(name.size()),
              name.data());
  return 0;
}

int Unregister(std::string_view name) {
  hx::Status st = os::DefaultServiceRegistry().Delete(name);
  if (!st) {
    std::fprintf(stderr, "Cannot unregister the service %.*s: %s\n",
                 static_cast<int>(name.size()), name.data(), st.error().message().c_str());
    return 1;
  }
  std::printf("The service %.*s has been unregistered.\n", static_cast<int>(name.size()),
              name.data());
  return 0;
}

}  // namespace

void EndProcess(int code) {
  if (g_status.load() != nullptr) {
    std::lock_guard lock(g_report_mutex);
    g_program_ended = true;
    Report(SERVICE_STOPPED, code);
  }
  std::_Exit(code);
}

void TakeOverStopControls() { TakeControls(&Poco::Util::ServerApplication::terminate); }

void StopControlsEnded() { MarkProgramEnded(); }

int RunServiceProgram(int argc, wchar_t** argv, std::string_view name, ProgramMain program) {
  ServiceSwitches sw = ParseServiceSwitches(os::win32::Utf8Arguments(argc, argv).Args());
  if (!sw.error.empty()) {
    std::fprintf(stderr, "%s\n", sw.error.c_str());
    return 1;
  }
  if (sw.registerService || sw.unregisterService) {
    wchar_t path[MAX_PATH * 4];
    const DWORD n = ::GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
    if (sw.unregisterService) return Unregister(name);
    return Register(sw, name, std::wstring(path, n));
  }
  ServiceHost host(std::move(sw.args), program);
  wchar_t* only[] = {argv[0], nullptr};
  return host.run(1, only);
}

}  // namespace hx::service
