// os/process_launcher_posix.cpp
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "os/launch_support.h"
#include "os/process_launcher.h"

namespace hx::os {

namespace {

using Kind = StdStream::Kind;

class PosixChild final : public ChildProcess {
 public:
  PosixChild(pid_t pid, int in, int out, int err, bool detached, std::string text)
      : pid_(pid), in_(in), out_(out), err_(err), detached_(detached), text_(std::move(text)) {}
  ~PosixChild() override {
    for (int fd : {in_, out_, err_})
      if (fd >= 0) ::close(fd);
    if (!detached_) Kill();
    std::lock_guard lock(mu_);
    if (!reaped_) {
      // Nobody waited: reap it on the side so that no zombie is left.
      std::thread([pid = pid_] { ::waitpid(pid, nullptr, 0); }).detach();
      reaped_ = true;
    }
  }
  int Pid() const override { return pid_; }
  int TakeStdin() override { return std::exchange(in_, -1); }
  int TakeStdout() override { return std::exchange(out_, -1); }
  int TakeStderr() override { return std::exchange(err_, -1); }

  hx::Status Wait() override {
    // Wait without reaping, so that Kill() never signals a recycled pid.
    siginfo_t info{};
    for (;;) {
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
      if (errno == EINTR) continue;
      return std::unexpected(hx::FromErrno(errno, "wait " + text_));
    }
    int status = 0;
    {
      std::lock_guard lock(mu_);
      if (!reaped_) {
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        status_ = status;
      } else {
        status = status_;
      }
    }
    if (WIFEXITED(status)) {
      if (WEXITSTATUS(status) == 0) return {};
      return hx::Fail(hx::kIO, "exit status " + std::to_string(WEXITSTATUS(status)));
    }
    if (WIFSIGNALED(status))
      return hx::Fail(hx::kIO, std::string("signal: ") + ::strsignal(WTERMSIG(status)));
    return hx::Fail(hx::kIO, "process ended");
  }

  std::optional<int> ExitCode() const override {
    std::lock_guard lock(mu_);
    if (!reaped_ || !WIFEXITED(status_)) return std::nullopt;
    return WEXITSTATUS(status_);
  }

  void Kill() override {
    std::lock_guard lock(mu_);
    if (reaped_) return;
    ::kill(-pid_, SIGKILL);  // the whole group: the worker and whatever it started
    ::kill(pid_, SIGKILL);
  }
  std::string String() const override { return text_; }

 private:
  const pid_t pid_;
  int in_;
  int out_;
  int err_;
  const bool detached_;
  const std::string text_;
  mutable std::mutex mu_;
  bool reaped_ = false;  // guarded by mu_
  int status_ = -1;      // guarded by mu_; -1 is no exit status (bit 0x7f set: a signal)
};

// Descriptors made in the parent for one launch; every one is close-on-exec and above 2, so
// that the child's dup2 onto 0, 1 and 2 never overwrites one it still needs.
class LaunchFds {
 public:
  ~LaunchFds() {
    for (int fd : fds_) ::close(fd);
  }
  // Keeps `fd`, moved above 2 when it is one of the standard streams' numbers.
  int Keep(int fd) {
    if (fd >= 0 && fd <= 2) {
      const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      ::close(fd);
      fd = high;
    }
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  // Gives up ownership of `fd` (it goes to the ChildProcess).
  int Release(int fd) {
    std::erase(fds_, fd);
    return fd;
  }
  void Close(int fd) {
    std::erase(fds_, fd);
    ::close(fd);
  }

 private:
  std::vector<int> fds_;
};

// What the child does with one standard stream: dup2 `from` onto the stream (from < 0: leave
// the stream as this process has it).
struct Plan {
  int from = -1;
  int parent_end = -1;  // the pipe end the ChildProcess keeps
};

// Failures in the child are reported to the parent through a pipe as {step, errno}.
enum Step { kStepDup = 1, kStepChdir, kStepExec };

class PosixLauncher final : public ProcessLauncher {
 public:
  PosixLauncher() : thread_([this] { Loop(); }) {}
  ~PosixLauncher() override {
    {
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }

  hx::Result<std::unique_ptr<ChildProcess>> Launch(const LaunchOptions& options) override {
    auto task = std::make_shared<std::packaged_task<hx::Result<std::unique_ptr<ChildProcess>>()>>(
        [&options] { return Spawn(options); });
    auto result = task->get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back([task] { (*task)(); });
      cv_.notify_all();
    }
    return result.get();
  }

 private:
  // Sets up how stream `target` (0, 1, 2) reaches the child.
  static hx::Status PlanStream(int target, StdStream s, bool capture, LaunchFds& fds, Plan& plan) {
    if (s.kind == Kind::kDefault) {
      s.kind = target == 0 ? Kind::kNull : capture ? Kind::kPipe : Kind::kInherit;
    }
    switch (s.kind) {
      case Kind::kDefault:
      case Kind::kInherit:
      case Kind::kStdout:
        return {};
      case Kind::kNull: {
        const int fd = ::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (fd < 0) return hx::Fail(hx::FromErrno(errno, "open /dev/null"));
        plan.from = fds.Keep(fd);
        return {};
      }
      case Kind::kPipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return hx::Fail(hx::FromErrno(errno, "pipe"));
        const int read_end = fds.Keep(p[0]);
        const int write_end = fds.Keep(p[1]);
        plan.from = target == 0 ? read_end : write_end;
        plan.parent_end = target == 0 ? write_end : read_end;
        return {};
      }
      case Kind::kFd:
      case Kind::kHandle: {
        const int fd = s.kind == Kind::kFd ? s.fd : static_cast<int>(s.handle);
        if (fd < 0)
          return hx::Fail(hx::kInvalidArgument, "a standard stream's descriptor is below 0");
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (copy < 0) return hx::Fail(hx::FromErrno(errno, "dup " + std::to_string(fd)));
        plan.from = fds.Keep(copy);
        return {};
      }
    }
    return {};
  }

  static hx::Result<std::unique_ptr<ChildProcess>> Spawn(const LaunchOptions& o) {
    if (o.stdin_stream.kind == Kind::kStdout || o.stdout_stream.kind == Kind::kStdout)
      return hx::Fail(hx::kInvalidArgument,
                      "only standard error can go where standard output goes");
    auto path = internal::ResolveProgram(o.program);
    if (!path) return std::unexpected(path.error());
    const std::string text = internal::LaunchText(o);

    std::vector<std::string> argv_store;
    argv_store.push_back(o.program);
    argv_store.insert(argv_store.end(), o.args.begin(), o.args.end());
    std::vector<char*> argv = internal::ExecVector(argv_store);
    std::vector<std::string> env_store = internal::ChildEnvironment(o);
    std::vector<char*> envp = internal::ExecVector(env_store);

    LaunchFds fds;
    Plan plans[3];
    const StdStream streams[3] = {o.stdin_stream, o.stdout_stream, o.stderr_stream};
    const bool capture[3] = {false, o.capture_stdout, o.capture_stderr};
    for (int t = 0; t < 3; ++t) {
      if (auto st = PlanStream(t, streams[t], capture[t], fds, plans[t]); !st)
        return Fail(st.error());
    }
    const bool err_to_out = o.stderr_stream.kind == Kind::kStdout;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return hx::Fail(hx::FromErrno(errno, "pipe"));
    const int report_read = fds.Keep(report[0]);
    const int report_write = fds.Keep(report[1]);
    const char* folder = o.working_folder.empty() ? nullptr : o.working_folder.c_str();

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return hx::Fail(hx::FromErrno(errno, "fork"));
    if (pid == 0) {
      // Child: only async-signal-safe calls until exec.
      if (o.detached) {
        ::setsid();
      } else {
        ::setpgid(0, 0);
        if (o.end_with_parent) {
          ::prctl(PR_SET_PDEATHSIG, SIGKILL);
          if (::getppid() != parent) ::_exit(127);  // the parent is already gone
        }
      }
      int failure[2] = {0, 0};
      for (int t = 0; t < 3 && failure[0] == 0; ++t) {
        if (plans[t].from >= 0 && ::dup2(plans[t].from, t) < 0) failure[0] = kStepDup;
      }
      if (failure[0] == 0 && err_to_out && ::dup2(1, 2) < 0) failure[0] = kStepDup;
      if (failure[0] == 0 && folder != nullptr && ::chdir(folder) != 0) failure[0] = kStepChdir;
      if (failure[0] == 0) {
        ::execve(path->c_str(), argv.data(), envp.data());
        failure[0] = kStepExec;
      }
      failure[1] = errno;
      (void)!::write(report_write, failure, sizeof failure);
      ::_exit(127);
    }
    if (!o.detached) ::setpgid(pid, pid);  // also here, so that a Kill right after finds the group
    fds.Close(report_write);
    int failure[2] = {0, 0};
    ssize_t n;
    do {
      n = ::read(report_read, failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof failure)) {
      ::waitpid(pid, nullptr, 0);
      if (failure[0] == kStepChdir)
        return hx::Fail(hx::FromErrno(failure[1], "chdir " + o.working_folder));
      if (failure[0] == kStepDup) return hx::Fail(hx::FromErrno(failure[1], "dup2"));
      return hx::Fail(hx::FromErrno(failure[1], "exec " + *path));
    }
    return std::make_unique<PosixChild>(pid, fds.Release(plans[0].parent_end),
                                        fds.Release(plans[1].parent_end),
                                        fds.Release(plans[2].parent_end), o.detached, text);
  }

  void Loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return done_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

ProcessLauncher& DefaultProcessLauncher() {
  // Never destroyed: children launched late in the process's life still have their forker.
  static PosixLauncher* launcher = new PosixLauncher();
  return *launcher;
}

}  // namespace hx::os
