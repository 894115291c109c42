// hx-test-standin: a Windows stand-in of the outside programs that the setup tools and the panel
// start, chosen by the name it is copied under (tests copy it):
//   nssm.exe     the nssm service wrapper:
//                  install <service> <program> [<arguments>...]  registers the service (its own
//                      path, quoted, as the command line; demand start) and records Application,
//                      AppParameters and AppDirectory under "...\Services\<service>\Parameters"
//                  set <service> <setting> <value>  DisplayName and Start (SERVICE_AUTO_START,
//                      SERVICE_DEMAND_START) change the service; other settings are recorded
//                  get <service> <setting>          prints a recorded setting
//                  remove <service> confirm         deletes the service
//                exit code 3 when the service is missing, 2 for a bad command line, 1 otherwise;
//                run without arguments it is the service's program (below), which, as the
//                wrapper does, runs the recorded Application with AppParameters in AppDirectory
//                while the service runs and ends it when the service stops (a service whose
//                Application does not start runs without it);
//   php.exe      prints "php" and its arguments, one per line, and exits with 0;
//   any other    a service program: reports running to the service manager and runs until it is
//                asked to stop; started outside the service manager it exits with 1.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::wstring own_path;

std::wstring ParametersKey(const std::wstring& service) {
  return L"SYSTEM\\CurrentControlSet\\Services\\" + service + L"\\Parameters";
}

bool Record(const std::wstring& service, const std::wstring& name, const std::wstring& value) {
  HKEY key = nullptr;
  if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, ParametersKey(service).c_str(), 0, nullptr, 0,
                        KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  const LONG rc = ::RegSetValueExW(key, name.c_str(), 0, REG_EXPAND_SZ,
                                   reinterpret_cast<const BYTE*>(value.c_str()),
                                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

int Nssm(const std::vector<std::wstring>& args) {
  if (args.size() < 2) return 2;
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return 1;
  const std::wstring& command = args[0];
  const std::wstring& name = args[1];
  int rc = 0;
  if (command == L"install" && args.size() >= 3) {
    const std::wstring binary = L"\"" + own_path + L"\"";
    SC_HANDLE service = ::CreateServiceW(manager, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                                         SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                         SERVICE_ERROR_NORMAL, binary.c_str(), nullptr, nullptr,
                                         nullptr, nullptr, nullptr);
    if (service == nullptr) {
      rc = 1;
    } else {
      ::CloseServiceHandle(service);
      std::wstring parameters;
      for (std::size_t i = 3; i < args.size(); ++i) parameters += (i > 3 ? L" " : L"") + args[i];
      const std::wstring& program = args[2];
      const auto slash = program.find_last_of(L"\\/");
      const std::wstring folder = slash == std::wstring::npos ? L"" : program.substr(0, slash);
      rc = Record(name, L"Application", program) && Record(name, L"AppParameters", parameters) &&
                   Record(name, L"AppDirectory", folder)
               ? 0
               : 1;
    }
  } else {
    SC_HANDLE service = ::OpenServiceW(manager, name.c_str(), SERVICE_ALL_ACCESS | DELETE);
    if (service == nullptr) {
      rc = 3;
    } else if (command == L"remove" && args.size() == 3 && args[2] == L"confirm") {
      rc = ::DeleteService(service) ? 0 : 1;
    } else if (command == L"set" && args.size() == 4) {
      const std::wstring& setting = args[2];
      const std::wstring& value = args[3];
      if (setting == L"DisplayName") {
        rc = ::ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                    SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, value.c_str())
                 ? 0
                 : 1;
      } else if (setting == L"Start") {
        const DWORD start = value == L"SERVICE_AUTO_START"     ? SERVICE_AUTO_START
                            : value == L"SERVICE_DEMAND_START" ? SERVICE_DEMAND_START
                                                               : SERVICE_NO_CHANGE;
        rc = start != SERVICE_NO_CHANGE &&
                     ::ChangeServiceConfigW(service, SERVICE_NO_CHANGE, start, SERVICE_NO_CHANGE,
                                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr)
                 ? 0
                 : 2;
      } else {
        rc = Record(name, setting, value) ? 0 : 1;
      }
    } else if (command == L"get" && args.size() == 3) {
      wchar_t value[2048];
      DWORD size = sizeof value;
      rc = ::RegGetValueW(HKEY_LOCAL_MACHINE, ParametersKey(name).c_str(), args[2].c_str(),
                          RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND | RRF_SUBKEY_WOW6464KEY,
                          nullptr, value, &size) == ERROR_SUCCESS
               ? 0
               : 1;
      if (rc == 0) std::wprintf(L"%ls\n", value);
    } else {
      rc = 2;
    }
    if (service != nullptr) ::CloseServiceHandle(service);
  }
  ::CloseServiceHandle(manager);
  return rc;
}

// --- the service program ------------------------------------------------------------------------
SERVICE_STATUS_HANDLE status_handle = nullptr;
HANDLE stop_event = nullptr;

std::wstring Recorded(const std::wstring& service, const wchar_t* name) {
  wchar_t value[2048];
  DWORD size = sizeof value;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, ParametersKey(service).c_str(), name,
                     RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND | RRF_SUBKEY_WOW6464KEY,
                     nullptr, value, &size) != ERROR_SUCCESS)
    return L"";
  return value;
}

// The service's recorded Application, started as the wrapper starts it; null when there is none
// or it does not start.
HANDLE StartApplication(const std::wstring& service) {
  const std::wstring program = Recorded(service, L"Application");
  if (program.empty()) return nullptr;
  const std::wstring parameters = Recorded(service, L"AppParameters");
  const std::wstring folder = Recorded(service, L"AppDirectory");
  std::wstring line = L"\"" + program + L"\"" + (parameters.empty() ? L"" : L" " + parameters);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, folder.empty() ? nullptr : folder.c_str(), &startup, &process))
    return nullptr;
  ::CloseHandle(process.hThread);
  return process.hProcess;
}

void SetState(DWORD state) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  ::SetServiceStatus(status_handle, &status);
}

DWORD WINAPI OnControl(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_STOP) {
    SetState(SERVICE_STOP_PENDING);
    ::SetEvent(stop_event);
  }
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD argc, wchar_t** argv) {
  status_handle = ::RegisterServiceCtrlHandlerExW(L"", OnControl, nullptr);
  if (status_handle == nullptr) return;
  HANDLE application = argc > 0 ? StartApplication(argv[0]) : nullptr;
  SetState(SERVICE_RUNNING);
  ::WaitForSingleObject(stop_event, INFINITE);
  if (application != nullptr) {
    ::TerminateProcess(application, 0);
    ::WaitForSingleObject(application, 30000);
    ::CloseHandle(application);
  }
  SetState(SERVICE_STOPPED);
}

int RunAsService() {
  stop_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  wchar_t no_name[] = L"";
  SERVICE_TABLE_ENTRYW table[] = {{no_name, ServiceMain}, {nullptr, nullptr}};
  return ::StartServiceCtrlDispatcherW(table) ? 0 : 1;
}

std::wstring LowerFileName(const std::wstring& path) {
  std::wstring name = path.substr(path.find_last_of(L"\\/") + 1);
  for (auto& c : name) c = static_cast<wchar_t>(::towlower(c));
  return name;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t path[MAX_PATH];
  own_path.assign(path, ::GetModuleFileNameW(nullptr, path, MAX_PATH));
  const std::vector<std::wstring> args(argv + 1, argv + argc);
  const std::wstring name = LowerFileName(own_path);
  if (name == L"php.exe") {
    std::wprintf(L"php\n");
    for (const auto& a : args) std::wprintf(L"%ls\n", a.c_str());
    return 0;
  }
  if (name == L"nssm.exe" && !args.empty()) return Nssm(args);
  return RunAsService();
}
