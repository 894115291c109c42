// os/service_registry_win32.cpp: the services of Windows' service control manager.
//
// The manager keeps the records itself (below SYSTEM\CurrentControlSet\Services), starts the
// service's program with the environment and streams it gives services, and knows whether it
// runs. Every call opens the manager and the service and closes them again. Stop sends the stop
// control and returns; the service's own program answers it, and the manager does not end a
// program that takes its time.
#include <windows.h>

#include <memory>
#include <string>

#include "os/service_records.h"
#include "os/service_registry.h"
#include "os/win32_util.h"

namespace hx::os {
namespace {

// Service handles need CloseServiceHandle, not CloseHandle. unique_ptr skips the deleter for a
// null handle, so a failed open can be stored and tested without being closed.
struct ScCloser {
  void operator()(SC_HANDLE h) const { ::CloseServiceHandle(h); }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScCloser>;

// The error of a failed manager call `op` on the service `name`.
hx::Error ServiceError(DWORD err, std::string_view op, std::string_view name) {
  const std::string what = std::string(op) + " service " + std::string(name);
  // The named cases give callers codes they can act on: Exists turns kNotFound into false. Every
  // other number goes through the general Windows mapping with the same text.
  switch (err) {
    case ERROR_SERVICE_DOES_NOT_EXIST:
      return hx::Error(hx::kNotFound, what + ": does not exist");
    case ERROR_SERVICE_EXISTS:
    // Windows reports this one when the wanted display name already belongs to another service, so
    // Create can fail with kAlreadyExists although the service name is free.
    case ERROR_DUPLICATE_SERVICE_NAME:
      return hx::Error(hx::kAlreadyExists, what + ": exists already");
    case ERROR_SERVICE_MARKED_FOR_DELETE:
      return hx::Error(kServiceMarkedForDelete, what + ": marked for delete");
    case ERROR_SERVICE_ALREADY_RUNNING:
      return hx::Error(kServiceAlreadyRunning, what + ": already running");
    case ERROR_SERVICE_NOT_ACTIVE:
      return hx::Error(kServiceNotActive, what + ": not active");
    default:
      return win32::FromWin32(err, what);
  }
}

// Reads the thread's last error on entry, so call it directly after the failed call. In `return
// Failed(...)` it runs before the handles of the caller close, which could overwrite the error.
std::unexpected<hx::Error> Failed(std::string_view op, std::string_view name) {
  return std::unexpected(ServiceError(::GetLastError(), op, name));
}

DWORD StartType(ServiceStartMode mode) {
  return mode == ServiceStartMode::kAutomatic ? SERVICE_AUTO_START : SERVICE_DEMAND_START;
}

ServiceState StateOf(DWORD current) {
  switch (current) {
    case SERVICE_STOPPED:
      return ServiceState::kStopped;
    case SERVICE_START_PENDING:
      return ServiceState::kStartPending;
    case SERVICE_STOP_PENDING:
      return ServiceState::kStopPending;
    default:  // running, and paused or on its way to or from a pause
      return ServiceState::kRunning;
  }
}

// Holds no fields: an operation opens its handle with just the service rights it needs, makes its
// call, and lets ScHandle close everything on return.
class Win32ServiceRegistry final : public ServiceRegistry {
 public:
  // Opens the manager and drops the handle at once. Success shows that the connect and create
  // rights Manager() asks for are granted.
  hx::Status Connect() override {
    auto manager = Manager();
    if (!manager) return std::unexpected(manager.error());
    return {};
  }

  // Only kNotFound means false; a refused open stays an error. A service marked for delete can
  // still be opened while it runs, so it counts as existing.
  hx::Result<bool> Exists(std::string_view name) override {
    auto service = Open(name, SERVICE_QUERY_STATUS, "open");
    if (service) return true;
    if (hx::is(service.error(), hx::kNotFound)) return false;
    return std::unexpected(service.error());
  }

  hx::Result<ServiceState> State(std::string_view name) override {
    auto service = Open(name, SERVICE_QUERY_STATUS, "query");
    if (!service) return std::unexpected(service.error());
    auto status = Status(*service, name);
    if (!status) return std::unexpected(status.error());
    return StateOf(status->dwCurrentState);
  }

  hx::Status Create(const ServiceConfig& config) override {
    if (auto ok = ServiceRecords::CheckName(config.name); !ok) return ok;
    auto manager = Manager();
    if (!manager) return std::unexpected(manager.error());
    // The wide strings are named locals because CreateServiceW gets pointers into them, which must
    // stay valid through the call.
    const std::wstring name = win32::Wide(config.name);
    const std::wstring display = win32::Wide(config.display_name);
    const std::wstring command = win32::Wide(config.command_line);
    // The new handle only shows whether the call succeeded and is closed on return. With an empty
    // display name null is passed, and the manager shows the service name instead.
    ScHandle service(
        ::CreateServiceW(manager->get(), name.c_str(), display.empty() ? nullptr : display.c_str(),
                         SERVICE_QUERY_STATUS, SERVICE_WIN32_OWN_PROCESS,
                         StartType(config.start_mode), SERVICE_ERROR_NORMAL, command.c_str(),
                         nullptr, nullptr, nullptr, nullptr /* LocalSystem */, nullptr));
    if (!service) return Failed("create", config.name);
    return {};
  }

  hx::Status SetStartMode(std::string_view name, ServiceStartMode mode) override {
    auto service = Open(name, SERVICE_CHANGE_CONFIG, "configure");
    if (!service) return std::unexpected(service.error());
    // SERVICE_NO_CHANGE and the null pointers keep the other settings as they are, so only the
    // start type is written.
    if (!::ChangeServiceConfigW(service->get(), SERVICE_NO_CHANGE, StartType(mode),
                                SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr))
      return Failed("configure", name);
    return {};
  }

  hx::Status SetDescription(std::string_view name, std::string_view description) override {
    auto service = Open(name, SERVICE_CHANGE_CONFIG, "describe");
    if (!service) return std::unexpected(service.error());
    // A local copy, since the structure takes a pointer to mutable text. For an empty description
    // data() still points to a terminator, which removes the stored description; a null pointer
    // would leave it unchanged.
    std::wstring text = win32::Wide(description);
    SERVICE_DESCRIPTIONW info{text.data()};
    if (!::ChangeServiceConfig2W(service->get(), SERVICE_CONFIG_DESCRIPTION, &info))
      return Failed("describe", name);
    return {};
  }

  hx::Status Start(std::string_view name) override {
    auto service = Open(name, SERVICE_START | SERVICE_QUERY_STATUS, "start");
    if (!service) return std::unexpected(service.error());
    // A service that is still stopping cannot start again either.
    auto status = Status(*service, name);
    if (!status) return std::unexpected(status.error());
    if (status->dwCurrentState != SERVICE_STOPPED)
      return hx::Fail(kServiceAlreadyRunning,
                      "start service " + std::string(name) + ": " +
                          std::string(ServiceStateName(StateOf(status->dwCurrentState))));
    // Another caller may start the service after the check above. The manager then answers
    // ERROR_SERVICE_ALREADY_RUNNING, which maps to the same kServiceAlreadyRunning. Success does
    // not mean the service is running yet: it may still be start pending.
    if (!::StartServiceW(service->get(), 0, nullptr)) return Failed("start", name);
    return {};
  }

  hx::Status Stop(std::string_view name) override {
    auto service = Open(name, SERVICE_STOP | SERVICE_QUERY_STATUS, "stop");
    if (!service) return std::unexpected(service.error());
    SERVICE_STATUS status{};
    if (::ControlService(service->get(), SERVICE_CONTROL_STOP, &status)) return {};
    // Saved before Status() runs, because its own system calls can replace the last error.
    const DWORD err = ::GetLastError();
    // Asked already: the service is on its way down.
    auto now = Status(*service, name);
    // In any other state, or when the query fails too, the error of the stop itself is returned: a
    // stopped service gives kServiceNotActive.
    if (now && now->dwCurrentState == SERVICE_STOP_PENDING) return {};
    return std::unexpected(ServiceError(err, "stop", name));
  }

  hx::Status Delete(std::string_view name) override {
    auto service = Open(name, DELETE, "delete");
    if (!service) return std::unexpected(service.error());
    // This only marks the service. The manager removes the record once the service has stopped and
    // the open handles to it are closed, so Exists can stay true for a while and a second Delete
    // can give kServiceMarkedForDelete.
    if (!::DeleteService(service->get())) return Failed("delete", name);
    return {};
  }

  hx::Result<std::string> CommandLine(std::string_view name) override {
    auto service = Open(name, SERVICE_QUERY_CONFIG, "query");
    if (!service) return std::unexpected(service.error());
    // The first query has no buffer and is expected to fail; it only fills in the size needed. If
    // it fails for another reason, size stays 0 and the query in the loop reports the error.
    DWORD size = 0;
    ::QueryServiceConfigW(service->get(), nullptr, 0, &size);
    // The configuration can grow between two queries. If 300 bytes were needed and now 340 are,
    // the call fails with ERROR_INSUFFICIENT_BUFFER, sets size to 340, and the next round
    // allocates that much.
    for (;;) {
      std::vector<std::byte> buf(size);
      auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
      if (::QueryServiceConfigW(service->get(), config, size, &size)) {
        // The path pointer leads into buf, so the text is converted to a string of its own before
        // buf goes away.
        return config->lpBinaryPathName != nullptr ? win32::Utf8(config->lpBinaryPathName)
                                                   : std::string();
      }
      if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return Failed("query", name);
    }
  }

 private:
  static hx::Result<ScHandle> Manager() {
    ScHandle manager(
        ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    if (!manager) return std::unexpected(win32::LastError("open the service manager"));
    return manager;
  }

  // The manager's handle of the service `name`, with `access`; `op` names the operation in errors.
  static hx::Result<ScHandle> Open(std::string_view name, DWORD access, std::string_view op) {
    // The name is checked before the manager is contacted, so a bad one fails without a system
    // call.
    if (auto ok = ServiceRecords::CheckName(name); !ok) return std::unexpected(ok.error());
    auto manager = Manager();
    if (!manager) return std::unexpected(manager.error());
    ScHandle service(::OpenServiceW(manager->get(), win32::Wide(name).c_str(), access));
    if (!service) return Failed(op, name);
    // The manager's handle closes here, but the service handle stays valid without it.
    return service;
  }

  // The handle must carry SERVICE_QUERY_STATUS, which is why Start and Stop ask for it besides
  // their own right.
  static hx::Result<SERVICE_STATUS_PROCESS> Status(const ScHandle& service, std::string_view name) {
    SERVICE_STATUS_PROCESS status{};
    DWORD size = 0;
    if (!::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                                reinterpret_cast<BYTE*>(&status), sizeof status, &size))
      return Failed("query", name);
    return status;
  }
};

}  // namespace

ServiceRegistry& DefaultServiceRegistry() {
  // Built on the first call; C++ makes that initialization happen once even when threads race for
  // it.
  static Win32ServiceRegistry services;
  return services;
}

// The manager keeps the records and ends no service itself: the options have nothing to choose.
std::unique_ptr<ServiceRegistry> NewServiceRegistry(const ServiceRegistryOptions&) {
  // A separate object, yet it works on the same services as the default one, since the state lies
  // in the manager.
  return std::make_unique<Win32ServiceRegistry>();
}

}  // namespace hx::os
