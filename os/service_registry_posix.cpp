/*
 * Keeps services on Linux without a daemon that watches them. Configuration lies in the registry
 * store behind ServiceRecords, while the current run (pid, start time, boot id, stopping flag)
 * lies in one state file per service. Public calls first lock the state folder; those that depend
 * on the state then compare the run file with /proc and clear away a run that has ended. So the
 * end of a service is noticed only when a later call looks. Start launches the command and writes
 * the run file; Stop signals the process group and leaves a helper behind that kills it after the
 * grace.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>

#include "os/process_launcher.h"
#include "os/service_records.h"
#include "os/service_registry.h"
#include "os/service_run.h"
#include "os/state_folder.h"

namespace hx::os {
namespace {

constexpr char kServicesLock[] = "services.lock";

// The folded name makes spellings that differ only in case share one run file: HxRecorded gives
// service.hxrecorded.
std::string RunFile(std::string_view name) { return "service." + FoldedName(name); }

// Pids and start times begin afresh with each boot, so a recorded run counts only together with
// the id of its boot.
std::string BootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

// The start time of a live process; none when there is no such process or it has ended and
// waits to be reaped.
std::optional<std::uint64_t> ProcessStartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name stands in parentheses and may itself hold spaces or ')', so the fields are
  // counted from the last ')'. In "12 (a) b) S 1" the first field after it is S, field 3.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  // After the command name: state (field 3) ... start time (field 22).
  for (int n = 3; n <= 22 && (fields >> field); ++n) {
    // A zombie keeps its pid and start time until it is reaped, so without this test an ended
    // service would still read as running.
    if (n == 3 && (field == "Z" || field == "X")) return std::nullopt;
    if (n == 22) return std::stoull(field);
  }
  return std::nullopt;
}

// A pid alone may have passed to another process, so start time and boot id must match too. A
// missing process gives nullopt, which equals no number, not even a recorded 0.
bool Alive(const ServiceRun& run) {
  return run.pid > 0 && run.boot_id == BootId() && ProcessStartTime(run.pid) == run.start_time;
}

// Kills the service's process group once `grace` has passed, unless its process ended before.
// A small process of its own waits, so that the caller need not: it holds a pidfd of the service
// (which never names another process) and no other descriptor.
void KillAfterGrace(const ServiceRun& run, std::chrono::milliseconds grace) {
  // The pidfd is taken before Alive is asked: once the check passes, the descriptor is known to
  // name the recorded process. The other way round, the pid could change hands between the two
  // steps.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, run.pid, 0));
  if (pidfd < 0) return;  // gone already
  if (!Alive(run)) {      // the pid was handed on before the pidfd was taken
    ::close(pidfd);
    return;
  }
  // poll counts in milliseconds; a grace of 0 looks once and then kills.
  const int timeout = static_cast<int>(grace.count());
  // Two forks: the first child exits at once and is reaped below, so the waiting grandchild is
  // adopted by another process and leaves the caller no zombie.
  const pid_t first = ::fork();
  if (first == 0) {
    // Only async-signal-safe calls from here: this process has one thread of a threaded parent.
    if (::fork() == 0) {
      ::setsid();
      // With pidfd 7 these two calls close 0 to 6 and 8 upwards, so a pipe inherited from the
      // caller reaches its end without waiting for the grace. For pidfd 0 the first call is
      // skipped, because pidfd - 1 would wrap to the highest number and close the pidfd as well.
      if (pidfd > 0) ::syscall(SYS_close_range, 0u, static_cast<unsigned>(pidfd - 1), 0u);
      ::syscall(SYS_close_range, static_cast<unsigned>(pidfd + 1), ~0u, 0u);
      struct pollfd p {};
      p.fd = pidfd;
      p.events = POLLIN;
      int r;
      do {
        // A pidfd becomes readable when its process ends, so 1 means it ended in time and 0 that
        // the grace ran out.
        r = ::poll(&p, 1, timeout);
      } while (r < 0 && errno == EINTR);
      if (r == 0) {
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0u);
        ::kill(-run.pid, SIGKILL);
      }
      ::_exit(0);
    }
    ::_exit(0);
  }
  ::close(pidfd);
  // After a failed fork first is -1, and waitpid(-1) would reap some other child of the caller.
  if (first > 0) {
    while (::waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

// Holds no run state in memory: what it knows of a run is read from the state folder under the
// lock, so a service started by one process can be queried and stopped by another.
class PosixServiceRegistry final : public ServiceRegistry {
 public:
  // A null store selects DefaultRegistryStore(), so the grace can be set alone.
  explicit PosixServiceRegistry(const ServiceRegistryOptions& options)
      : records_(options.store != nullptr ? *options.store : DefaultRegistryStore()),
        grace_(options.stop_grace) {}

  hx::Status Connect() override {
    auto lock = Open();
    if (!lock) return std::unexpected(lock.error());
    return {};
  }

  hx::Result<bool> Exists(std::string_view name) override {
    auto lock = Open();
    if (!lock) return std::unexpected(lock.error());
    auto exists = records_.Exists(name);
    // Settle needs an existing service, so an absent one or an error returns here.
    if (!exists || !*exists) return exists;
    auto state = Settle(*lock, name);  // a service marked for deletion may go now
    if (!state) return std::unexpected(state.error());
    return records_.Exists(name);
  }

  hx::Result<ServiceState> State(std::string_view name) override {
    auto lock = Open();
    if (!lock) return std::unexpected(lock.error());
    // A service marked for deletion that has just ended still gives kStopped here, as Settle
    // removes it in this same call; the next call no longer finds it.
    if (auto ok = records_.Require(name); !ok) return std::unexpected(ok.error());
    return Settle(*lock, name);
  }

  hx::Status Create(const ServiceConfig& config) override {
    auto lock = Open();
    if (!lock) return std::unexpected(lock.error());
    // Settling first frees the name of a marked service whose process has ended. If Exists fails,
    // records_.Create decides what the caller gets.
    if (auto exists = records_.Exists(config.name); exists && *exists) {
      if (auto state = Settle(*lock, config.name); !state) return std::unexpected(state.error());
    }
    return records_.Create(config);
  }

  hx::Status SetStartMode(std::string_view name, ServiceStartMode mode) override {
    auto lock = Open();
    if (!lock) return std::unexpected(lock.error());
    return records_.SetStartMode(name, mode);
  }

  hx::Status SetDescription(std::string_view name, std::string_view description) override {
    auto lock = Open();
    if (!lock) return std::unexpected(lock.error());
    return records_.SetDescription(name, description);
  }

  hx::Result<std::string> CommandLine(std::string_view name) override {
    auto lock = Open();
    if (!lock) return std::unexpected(lock.error());
    return records_.CommandLine(name);
  }

  hx::Status Start(std::string_view name) override {
    auto lock = Open();
    if (!lock) return std::unexpected(lock.error());
    if (auto ok = records_.Require(name); !ok) return ok;
    auto state = Settle(*lock, name);
    if (!state) return std::unexpected(state.error());
    if (auto ok = records_.Require(name); !ok) return ok;  // deleted once seen stopped
    // A service that is still stopping is refused with kServiceAlreadyRunning as well.
    if (*state != ServiceState::kStopped)
      return hx::Fail(kServiceAlreadyRunning, "start service " + std::string(name) + ": " +
                                                  std::string(ServiceStateName(*state)));
    auto marked = records_.MarkedForDelete(name);
    if (!marked) return std::unexpected(marked.error());
    if (*marked)
      return hx::Fail(kServiceMarkedForDelete,
                      "start service " + std::string(name) + ": marked for delete");

    auto command = records_.CommandLine(name);
    if (!command) return std::unexpected(command.error());
    auto environment = records_.Environment(name);
    if (!environment) return std::unexpected(environment.error());
    LaunchOptions options = CommandLineOptions(ExpandEnvironmentReferences(*command));
    options.detached = true;
    options.stdin_stream = StdStream::Null();
    options.stdout_stream = StdStream::Null();
    options.stderr_stream = StdStream::Null();
    for (const auto& entry : *environment) {
      const auto eq = entry.find('=');
      // "junk" and "=x" are skipped; "A=b=c" sets A to "b=c", as only the first '=' divides.
      if (eq == std::string::npos || eq == 0) continue;  // not NAME=value
      options.env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    options.env.emplace_back(kServiceNameVariable, std::string(name));
    auto child = DefaultProcessLauncher().Launch(options);
    if (!child)
      return std::unexpected(hx::wrap(child.error(), "start service " + std::string(name)));

    // The lock is held from before the launch until the run file is written, so no other registry
    // call sees the service half started.
    ServiceRun run;
    run.pid = (*child)->Pid();
    run.boot_id = BootId();
    // A service that has ended already keeps start time 0, which no process has: it reads as
    // stopped.
    run.start_time = ProcessStartTime(run.pid).value_or(0);
    return ReplaceStateFile(*lock, RunFile(name), FormatServiceRun(run));
  }

  // Returns once the request is sent, not once the service has ended; callers poll State for that.
  hx::Status Stop(std::string_view name) override {
    auto lock = Open();
    if (!lock) return std::unexpected(lock.error());
    if (auto ok = records_.Require(name); !ok) return ok;
    auto state = Settle(*lock, name);
    if (!state) return std::unexpected(state.error());
    if (*state == ServiceState::kStopped)
      return hx::Fail(kServiceNotActive, "stop service " + std::string(name) + ": not running");
    if (*state == ServiceState::kStopPending) return {};
    auto run = ReadRun(*lock, name);
    if (!run) return std::unexpected(run.error());
    run->stopping = true;
    // Written before the signal, so a failed write returns with the service untouched and a sent
    // request already shows as stop pending.
    if (auto ok = ReplaceStateFile(*lock, RunFile(name), FormatServiceRun(*run)); !ok) return ok;
    // The whole group is asked first, the process alone if that fails; ESRCH means it has ended
    // already, which is what was wanted.
    if (::kill(-run->pid, SIGTERM) != 0 && ::kill(run->pid, SIGTERM) != 0 && errno != ESRCH)
      return std::unexpected(hx::FromErrno(errno, "stop service " + std::string(name)));
    KillAfterGrace(*run, grace_);
    return {};
  }

  hx::Status Delete(std::string_view name) override {
    auto lock = Open();
    if (!lock) return std::unexpected(lock.error());
    if (auto ok = records_.Require(name); !ok) return ok;
    auto state = Settle(*lock, name);
    if (!state) return std::unexpected(state.error());
    // Settle may just have removed a marked service, and then this delete reports it as not found.
    if (auto ok = records_.Require(name); !ok) return ok;
    auto marked = records_.MarkedForDelete(name);
    if (!marked) return std::unexpected(marked.error());
    if (*marked)
      return hx::Fail(kServiceMarkedForDelete,
                      "delete service " + std::string(name) + ": marked for delete");
    // A live service is only marked; the first later call that settles it after its end removes
    // the record.
    if (*state != ServiceState::kStopped) return records_.MarkForDelete(name);
    if (auto ok = RemoveStateFile(*lock, RunFile(name)); !ok) return ok;
    return records_.Remove(name);
  }

 private:
  static hx::Result<StateLock> Open() {
    auto lock = LockStateFolder(StateFolderPath(), kServicesLock);
    if (!lock) return std::unexpected(hx::wrap(lock.error(), "open service manager"));
    return lock;
  }

  // The recorded run of the service, or an empty run when it has none.
  static hx::Result<ServiceRun> ReadRun(const StateLock& lock, std::string_view name) {
    // No run file, or text that does not parse, counts as no run, which Settle reads as stopped;
    // other read errors are passed on.
    auto text = ReadStateFile(lock.Folder(), RunFile(name));
    if (!text) {
      if (hx::is(text.error(), hx::kNotFound)) return ServiceRun{};
      return std::unexpected(text.error());
    }
    return ParseServiceRun(*text).value_or(ServiceRun{});
  }

  // The service's state now; a run that has ended is forgotten, and a service marked for
  // deletion that is stopped is removed. REQUIRES: the service exists.
  hx::Result<ServiceState> Settle(const StateLock& lock, std::string_view name) {
    auto run = ReadRun(lock, name);
    if (!run) return std::unexpected(run.error());
    // A live service returns before its deletion mark is looked at, so the mark takes effect only
    // after the process has ended.
    if (run->pid > 0 && Alive(*run))
      return run->stopping ? ServiceState::kStopPending : ServiceState::kRunning;
    if (run->pid > 0) {
      if (auto ok = RemoveStateFile(lock, RunFile(name)); !ok) return std::unexpected(ok.error());
    }
    auto marked = records_.MarkedForDelete(name);
    if (!marked) return std::unexpected(marked.error());
    if (*marked) {
      if (auto ok = records_.Remove(name); !ok) return std::unexpected(ok.error());
    }
    return ServiceState::kStopped;
  }

  ServiceRecords records_;
  // Time between the SIGTERM that Stop sends and the SIGKILL of its helper.
  const std::chrono::milliseconds grace_;
};

}  // namespace

ServiceRegistry& DefaultServiceRegistry() {
  static PosixServiceRegistry registry{ServiceRegistryOptions{}};
  return registry;
}

// Run files go to StateFolderPath() whichever store the options name, so registries with different
// stores still share the run of a service of the same name.
std::unique_ptr<ServiceRegistry> NewServiceRegistry(const ServiceRegistryOptions& options) {
  return std::make_unique<PosixServiceRegistry>(options);
}

}  // namespace hx::os
