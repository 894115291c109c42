#include "os/process_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace hx::os {

namespace {

// Finds `program` in PATH (when it has no '/'), in the parent: the child only calls exec.
hx::Result<std::string> Resolve(const std::string& program) {
  if (program.empty()) return hx::Fail(hx::kNotFound, "exec: no program given");
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return hx::Fail(hx::kNotFound, "exec: \"" + program + "\": executable file not found in $PATH");
}

class PosixChild final : public ChildProcess {
 public:
  PosixChild(pid_t pid, int out, int err, std::string text)
      : pid_(pid), out_(out), err_(err), text_(std::move(text)) {}
  ~PosixChild() override {
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
    Kill();
    std::lock_guard lock(mu_);
    if (!reaped_) {
      // Nobody waited: reap it on the side so that no zombie is left.
      std::thread([pid = pid_] { ::waitpid(pid, nullptr, 0); }).detach();
      reaped_ = true;
    }
  }
  int Pid() const override { return pid_; }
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

  void Kill() override {
    std::lock_guard lock(mu_);
    if (reaped_) return;
    ::kill(-pid_, SIGKILL);  // the whole group: the worker and whatever it started
    ::kill(pid_, SIGKILL);
  }
  std::string String() const override { return text_; }

 private:
  const pid_t pid_;
  int out_;
  int err_;
  const std::string text_;
  std::mutex mu_;
  bool reaped_ = false;
  int status_ = 0;
};

// Forks happen on one long-lived thread: the parent-death signal of a child follows the thread
// that forked it, so a thread that ends must never be the parent.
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
  static hx::Result<std::unique_ptr<ChildProcess>> Spawn(const LaunchOptions& o) {
    auto path = Resolve(o.program);
    if (!path) return std::unexpected(path.error());
    std::string text = o.program;
    for (const auto& a : o.args) text += " " + a;

    std::vector<std::string> argv_store;
    argv_store.push_back(o.program);
    for (const auto& a : o.args) argv_store.push_back(a);
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
    auto close_all = [&] {
      for (int* p : {out, err, report})
        for (int i = 0; i < 2; ++i)
          if (p[i] >= 0) ::close(p[i]), p[i] = -1;
    };
    if ((o.capture_stdout && ::pipe2(out, O_CLOEXEC) != 0) ||
        (o.capture_stderr && ::pipe2(err, O_CLOEXEC) != 0) || ::pipe2(report, O_CLOEXEC) != 0) {
      int e = errno;
      close_all();
      return std::unexpected(hx::FromErrno(e, "pipe"));
    }
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
      int e = errno;
      close_all();
      if (devnull >= 0) ::close(devnull);
      return std::unexpected(hx::FromErrno(e, "fork"));
    }
    if (pid == 0) {
      // Child: only async-signal-safe calls until exec.
      ::setpgid(0, 0);
      if (o.end_with_parent) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);  // the parent is already gone
      }
      if (devnull >= 0) ::dup2(devnull, 0);
      if (o.capture_stdout) ::dup2(out[1], 1);
      if (o.capture_stderr) ::dup2(err[1], 2);
      ::execv(path->c_str(), argv.data());
      int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    ::setpgid(pid, pid);  // also here, so that a Kill right after the launch finds the group
    if (devnull >= 0) ::close(devnull);
    ::close(report[1]);
    report[1] = -1;
    int child_errno = 0;
    ssize_t n;
    do {
      n = ::read(report[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
      ::waitpid(pid, nullptr, 0);
      close_all();
      return std::unexpected(hx::FromErrno(child_errno, "exec " + *path));
    }
    ::close(report[0]);
    report[0] = -1;
    if (out[1] >= 0) ::close(out[1]);
    if (err[1] >= 0) ::close(err[1]);
    return std::make_unique<PosixChild>(pid, out[0], err[0], text);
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
