// os/service_registry.h: the machine's services: programs registered by name that run in the
// background, started and stopped on request.
//
// A service's record lives in the registry store (registry_store.h) under
// "SYSTEM\CurrentControlSet\Services\<name>", where Windows keeps it: Type (own process), Start
// (2 automatic, 3 on demand), ErrorControl, ImagePath (the command line, as given), DisplayName,
// ObjectName (LocalSystem) and, once set, Description. Other values and subkeys written there
// (a service's Parameters, its Environment) stay with the record. A key without the record, such
// as one whose Description was written before the service was created, is no service. Service
// names compare without regard to case and hold neither "\" nor "/".
//
// Start splits the recorded command line by the Windows rules (windows_command_line.h), with
// %NAME% references expanded, makes the program native (program_names.h) and starts it detached
// in a session of its own: standard streams on the null device, the caller's environment with the
// service's Environment entries (a list of "NAME=value" texts) added, and the service name in
// HX_OS_SERVICE_NAME. A service runs while that process lives: its pid and start time are kept in
// the state folder (state_folder.h), so that a pid the system has handed to another process, or
// a process that has ended and not been reaped, reads as stopped. Stop sends SIGTERM to the
// service's process group and returns; the service reads "stop pending" until its process ends,
// and gets SIGKILL (its whole group) when it has not ended after the grace period. A service
// deleted while it runs is marked for deletion and goes when it is next seen stopped.
//
// Every operation opens the service manager first: a process that may not write the state folder
// cannot, and gets kPermissionDenied, as a program without administrator rights on Windows.
// Other errors: kNotFound when there is no such service, kAlreadyExists when creating one that
// exists, kInvalidArgument for a bad name, the sentinels below, and the launcher's errors from
// Start (kNotFound for a program that is not there).
//
// On Windows the service control manager does all of this itself: it keeps the records, starts
// the program, which must answer the manager as a service does, gives it the Environment entries,
// and hands it its name in its service main rather than in HX_OS_SERVICE_NAME. Stop sends the stop
// control; the manager ends no program that does not stop, so the stop grace is not used there.
//
// Thread-safety: any thread, and several processes at once; each operation holds the state
// folder's service lock while it looks and acts (on Windows the manager orders them).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "os/registry_store.h"
#include "pkg/errors/error.h"

namespace hx::os {

inline constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services";
// Set in a service's environment to its name.
inline constexpr char kServiceNameVariable[] = "HX_OS_SERVICE_NAME";

// Start of a service that runs.
inline const std::error_code kServiceAlreadyRunning = hx::Sentinel("service already running");
// Stop of a service that does not run.
inline const std::error_code kServiceNotActive = hx::Sentinel("service not active");
// Create, start or delete of a service that waits to be deleted.
inline const std::error_code kServiceMarkedForDelete = hx::Sentinel("service marked for delete");

enum class ServiceState { kStopped, kStartPending, kStopPending, kRunning };
enum class ServiceStartMode { kAutomatic, kOnDemand };

// The state's Windows name ("stopped", "start pending", "stop pending", "running").
std::string_view ServiceStateName(ServiceState state);

struct ServiceConfig {
  std::string name;
  std::string display_name{};
  std::string command_line{};  // a Windows command line, stored as given
  ServiceStartMode start_mode = ServiceStartMode::kOnDemand;
};

class ServiceRegistry {
 public:
  virtual ~ServiceRegistry() = default;
  // Opens the service manager and closes it again: success, or why it cannot be opened.
  virtual hx::Status Connect() = 0;
  // Whether a service of that name is registered (also while marked for deletion).
  virtual hx::Result<bool> Exists(std::string_view name) = 0;
  virtual hx::Result<ServiceState> State(std::string_view name) = 0;
  // Registers a service that runs its own process as the local system account.
  virtual hx::Status Create(const ServiceConfig& config) = 0;
  virtual hx::Status SetStartMode(std::string_view name, ServiceStartMode mode) = 0;
  virtual hx::Status SetDescription(std::string_view name, std::string_view description) = 0;
  // Starts a stopped service: kServiceAlreadyRunning when it runs or stops.
  virtual hx::Status Start(std::string_view name) = 0;
  // Asks a running service to stop, without waiting: kServiceNotActive when it does not run.
  virtual hx::Status Stop(std::string_view name) = 0;
  // Removes the service's record and key, subkeys included; see above for one that runs.
  virtual hx::Status Delete(std::string_view name) = 0;
  // The recorded command line, exactly as stored.
  virtual hx::Result<std::string> CommandLine(std::string_view name) = 0;
};

struct ServiceRegistryOptions {
  // Where the records live; the registry of the state folder when null.
  RegistryStore* store = nullptr;
  // How long a stopping service may take before it is killed.
  std::chrono::milliseconds stop_grace = std::chrono::seconds(5);
};

// The services of the state folder named when each call is made (HX_OS_STATE_DIR). Lives as long
// as the process.
ServiceRegistry& DefaultServiceRegistry();
std::unique_ptr<ServiceRegistry> NewServiceRegistry(const ServiceRegistryOptions& options);

}  // namespace hx::os
