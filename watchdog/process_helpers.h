// watchdog/process_helpers.h: how the watchdog sees and controls the processes and services of
// the server stack. Thin adapters over the OS layer's process table, launcher, service registry
// and system information; the facilities in use are process-wide and a test may replace them.
//
// Only launchProcess throws; every other function reports failure by its result (false, the id
// 0, "<unknown>") or not at all (the two kill functions).
//
// Thread-safety: the watchdog calls them from its worker thread only; the facilities are read
// under a lock, so a test may swap them while no call is under way.
#pragma once

#include <Poco/Pipe.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "os/process_launcher.h"
#include "os/process_table.h"
#include "os/service_registry.h"
#include "os/system_info.h"

namespace Harbex {

// The OS facilities the helpers use.
struct SystemFacilities {
  hx::os::ProcessTable* processes = nullptr;  // null: the machine's
  hx::os::ServiceRegistry* services = nullptr;
  hx::os::ProcessLauncher* launcher = nullptr;
  hx::os::SystemInfo* system = nullptr;
};

// The facilities in use (the machine's for every field left null).
SystemFacilities currentFacilities();
// Replaces the facilities until destroyed, for tests.
class ScopedFacilities {
 public:
  explicit ScopedFacilities(SystemFacilities facilities);
  ~ScopedFacilities();
  ScopedFacilities(const ScopedFacilities&) = delete;
  ScopedFacilities& operator=(const ScopedFacilities&) = delete;

 private:
  SystemFacilities previous_;
};

// A pipe end of Poco::Pipe (a descriptor on Linux, a HANDLE on Windows) in the OS layer's form.
inline std::intptr_t nativePipeEnd(Poco::Pipe::Handle end) {
#ifdef _WIN32
  return reinterpret_cast<std::intptr_t>(end);
#else
  return static_cast<std::intptr_t>(end);
#endif
}

// A process started by launchProcess. Dropping it neither ends the process nor leaves a zombie.
class LaunchedProcess {
 public:
  explicit LaunchedProcess(std::unique_ptr<hx::os::ChildProcess> child);
  int id() const;
  // Waits for the process to end; its exit code (-1 when a signal ended it).
  int wait();
  // Ends the process at once; harmless once it has ended.
  void kill();

 private:
  std::shared_ptr<hx::os::ChildProcess> child_;
};

// True and the id of the first running process whose image name is exactly `name` (case
// included); false and 0 when none is (or the table cannot be read).
bool findProcess(const std::string& name, unsigned long& pid);

// Starts `path` with exactly these arguments (on Windows each one quoted, so that an argument
// with blanks stays one, and the program named as the application), detached: it outlives the
// handle and the watchdog. On Windows it gets a console without a window and no busy cursor
// while it starts, so the console programs it starts open no window either. Standard input,
// output and error are the given pipes' ends (the watchdog's own streams otherwise); the ends
// the child got are closed here, so the reader sees the end of the stream when the child ends.
// Throws Poco::SystemException "Cannot launch process" with the path.
LaunchedProcess launchProcess(const std::string& path, const std::vector<std::string>& args,
                              Poco::Pipe* inPipe = nullptr, Poco::Pipe* outPipe = nullptr,
                              Poco::Pipe* errPipe = nullptr);

// Ends process `pid`; whether it could.
bool endProcess(unsigned long pid);
// Ends the process; failures are dropped.
void killProcess(unsigned long pid);
void killProcessHandle(LaunchedProcess& process);
// The image name of process `pid`, or "<unknown>".
std::string getProcessName(unsigned long pid);

// Whether the service is registered; a failure to ask writes " Exception: " and the reason at
// trace on the logger "Sync" and gives false.
bool serviceExists(const std::string& name);
// Registered and running.
bool isServiceRunning(const std::string& name);
// False when not registered; true at once when running; otherwise starts it and waits (30 s at
// most) while it is pending: true when it then runs.
bool startService(const std::string& name);
// False when not registered; asks a running service to stop; true when it was not running.
bool stopService(const std::string& name);
// Registers a service that starts automatically and runs `path` (quoted as one program path).
bool installService(const std::string& name, const std::string& displayName,
                    const std::string& path);

}  // namespace Harbex
