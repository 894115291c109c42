/*
 * Finds, launches and ends processes, and queries, starts, stops and installs services, by
 * forwarding to the OS layer's interfaces. A helper gets its facility through currentFacilities,
 * which copies the shared record under facilitiesMutex and fills null fields with the machine's
 * defaults, so a ScopedFacilities takes effect from the next call. The functions that query, start
 * or stop a service ask first whether it is registered, and turn an error from the registry into
 * false. launchProcess gives back a LaunchedProcess, through which the caller waits for or kills
 * the child.
 */
#include "watchdog/process_helpers.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "os/pipe_io.h"
#include "os/windows_command_line.h"

namespace Harbex {

namespace {

std::mutex facilitiesMutex;
SystemFacilities installed;  // guarded by facilitiesMutex

// How long a start may stay pending, as the service class of the Windows side waits.
constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr auto kStatePoll = std::chrono::milliseconds(50);

// The reference stays valid after the local copy is gone because the record holds only pointers.
// The facility behind it must outlive the call that uses it.
hx::os::ProcessTable& processes() {
  auto f = currentFacilities();
  return *f.processes;
}
hx::os::ServiceRegistry& services() {
  auto f = currentFacilities();
  return *f.services;
}

// A pipe end handed to a child must not leak into other children meanwhile: the child gets its
// own copy from the launcher.
hx::os::StdStream pipeEnd(Poco::Pipe* pipe, bool readEnd) {
  if (pipe == nullptr) return hx::os::StdStream::Inherit();
  // Both ends are marked, not just the one passed on: a child that inherited a copy of a write end
  // would keep that pipe open, and its reader would wait for an end that does not come.
  const std::intptr_t read = nativePipeEnd(pipe->readHandle());
  const std::intptr_t write = nativePipeEnd(pipe->writeHandle());
  (void)hx::os::KeepFromChildren(read);
  (void)hx::os::KeepFromChildren(write);
  return hx::os::StdStream::Handle(readEnd ? read : write);
}

}  // namespace

SystemFacilities currentFacilities() {
  SystemFacilities f;
  {
    std::lock_guard lock(facilitiesMutex);
    f = installed;
  }
  // Defaults go into the copy, not into `installed`, so a null there keeps meaning the machine's
  // facility.
  if (f.processes == nullptr) f.processes = &hx::os::DefaultProcessTable();
  if (f.services == nullptr) f.services = &hx::os::DefaultServiceRegistry();
  if (f.launcher == nullptr) f.launcher = &hx::os::DefaultProcessLauncher();
  if (f.system == nullptr) f.system = &hx::os::DefaultSystemInfo();
  return f;
}

ScopedFacilities::ScopedFacilities(SystemFacilities facilities) {
  std::lock_guard lock(facilitiesMutex);
  // The record is replaced as a whole, not merged: a field left null in a nested scope means the
  // machine's facility, not the outer scope's. Nested scopes must end in reverse order, as each
  // puts back what it found.
  previous_ = installed;
  installed = facilities;
}

ScopedFacilities::~ScopedFacilities() {
  std::lock_guard lock(facilitiesMutex);
  installed = previous_;
}

LaunchedProcess::LaunchedProcess(std::unique_ptr<hx::os::ChildProcess> child)
    : child_(std::move(child)) {}

int LaunchedProcess::id() const { return child_->Pid(); }

int LaunchedProcess::wait() {
  (void)child_->Wait();
  return child_->ExitCode().value_or(-1);
}

void LaunchedProcess::kill() { child_->Kill(); }

bool findProcess(const std::string& name, unsigned long& pid) {
  auto snapshot = processes().Snapshot();
  // An unreadable table returns before pid is written; a table that was read sets it, to 0 when no
  // name matches.
  if (!snapshot) return false;
  auto found = hx::os::FindImage(*snapshot, name);
  pid = found ? static_cast<unsigned long>(*found) : 0;
  return found.has_value();
}

LaunchedProcess launchProcess(const std::string& path, const std::vector<std::string>& args,
                              Poco::Pipe* inPipe, Poco::Pipe* outPipe, Poco::Pipe* errPipe) {
  hx::os::LaunchOptions options;
  options.program = path;
  options.args = args;
  options.detached = true;
  options.hidden_console = true;
  options.end_with_parent = false;
  options.capture_stdout = false;
  options.capture_stderr = false;
  // The child reads its input and writes its output, so it gets the read end of inPipe and the
  // write ends of the other two.
  options.stdin_stream = pipeEnd(inPipe, true);
  options.stdout_stream = pipeEnd(outPipe, false);
  options.stderr_stream = pipeEnd(errPipe, false);
  auto child = currentFacilities().launcher->Launch(options);
  // The child's ends are closed before the result is checked, so they are closed after a failed
  // launch too.
  if (inPipe != nullptr) inPipe->close(Poco::Pipe::CLOSE_READ);
  if (outPipe != nullptr) outPipe->close(Poco::Pipe::CLOSE_WRITE);
  if (errPipe != nullptr) errPipe->close(Poco::Pipe::CLOSE_WRITE);
  if (!child) throw Poco::SystemException("Cannot launch process", path);
  return LaunchedProcess(std::move(*child));
}

bool endProcess(unsigned long pid) { return processes().Kill(static_cast<int>(pid)).has_value(); }

void killProcess(unsigned long pid) { (void)endProcess(pid); }

void killProcessHandle(LaunchedProcess& process) { process.kill(); }

std::string getProcessName(unsigned long pid) {
  auto snapshot = processes().Snapshot();
  if (snapshot) {
    for (const auto& entry : *snapshot) {
      if (entry.pid == static_cast<int>(pid)) return entry.image_name;
    }
  }
  return "<unknown>";
}

bool serviceExists(const std::string& name) {
  auto exists = services().Exists(name);
  // A false result object means the registry could not answer; the answer itself is *exists.
  if (!exists) {
    Poco::Logger::get("Sync").trace(" Exception: " + exists.error().message());
    return false;
  }
  return *exists;
}

bool isServiceRunning(const std::string& name) {
  auto& registry = services();
  auto exists = registry.Exists(name);
  if (!exists || !*exists) return false;
  auto state = registry.State(name);
  return state && *state == hx::os::ServiceState::kRunning;
}

bool startService(const std::string& name) {
  auto& registry = services();
  auto exists = registry.Exists(name);
  if (!exists || !*exists) return false;
  // One deadline covers both waits below: a stop that takes 20 s to finish leaves 10 s for the
  // start.
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  auto state = registry.State(name);
  if (!state) return false;
  if (*state == hx::os::ServiceState::kRunning) return true;
  // A service that is still stopping cannot be started yet: let it stop first.
  while (*state == hx::os::ServiceState::kStopPending &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kStatePoll);
    state = registry.State(name);
    if (!state) return false;
  }
  if (!registry.Start(name)) return false;
  for (;;) {
    state = registry.State(name);
    if (!state) return false;
    // The state is tested before the deadline, so a service found running at the last moment still
    // counts. One that leaves the pending state for anything but running gives false.
    if (*state != hx::os::ServiceState::kStartPending) break;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kStatePoll);
  }
  return *state == hx::os::ServiceState::kRunning;
}

bool stopService(const std::string& name) {
  auto& registry = services();
  auto exists = registry.Exists(name);
  if (!exists || !*exists) return false;
  auto state = registry.State(name);
  if (!state) return false;
  // Any state but running is left alone, pending ones included.
  if (*state != hx::os::ServiceState::kRunning) return true;
  return registry.Stop(name).has_value();
}

bool installService(const std::string& name, const std::string& displayName,
                    const std::string& path) {
  auto& registry = services();
  if (!registry.Create({.name = name,
                        .display_name = displayName,
                        .command_line = hx::os::WindowsCommandLine(path, {}),
                        .start_mode = hx::os::ServiceStartMode::kAutomatic})) {
    return false;
  }
  // The display name doubles as the description. A false from this step comes after Create has
  // succeeded, so the service is registered by then.
  return registry.SetDescription(name, displayName).has_value();
}

}  // namespace Harbex
