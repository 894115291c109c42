// os/user_launcher_posix.cpp
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "os/launch_support.h"
#include "os/user_launcher.h"

namespace hx::os {

namespace {

std::string Describe(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal: ") + ::strsignal(WTERMSIG(status));
  return "exit status unknown";
}

// pid_ is also the child's process group, as the child calls setpgid(0, 0); Kill() signals that
// whole group. reaped_ marks a pid that has been waited for: it may since belong to another
// process and must not be signalled.
class UserChild final : public ChildProcess {
 public:
  UserChild(pid_t pid, std::string text) : pid_(pid), text_(std::move(text)) {}
  // Kill() takes mu_ itself, so it must run before the lock here. The detached thread collects the
  // exit status, so that no zombie stays behind and the destructor need not wait.
  ~UserChild() override {
    Kill();
    std::lock_guard lock(mu_);
    if (!reaped_) {
      std::thread([pid = pid_] { ::waitpid(pid, nullptr, 0); }).detach();
      reaped_ = true;
    }
  }
  int Pid() const override { return pid_; }
  int TakeStdout() override { return -1; }
  int TakeStderr() override { return -1; }
  // The blocking waitpid runs without mu_, so Kill() can still end the child from another thread.
  // A child ended by a signal leaves exit_code_ empty.
  hx::Status Wait() override {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return hx::Fail(hx::FromErrno(errno, "wait"));
    {
      std::lock_guard lock(mu_);
      reaped_ = true;
      if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return hx::Fail(hx::kIO, Describe(status));
  }
  std::optional<int> ExitCode() const override {
    std::lock_guard lock(mu_);
    return exit_code_;
  }
  void Kill() override {
    std::lock_guard lock(mu_);
    if (!reaped_) ::kill(-pid_, SIGKILL);
  }
  std::string String() const override { return text_; }

 private:
  const pid_t pid_;
  const std::string text_;
  mutable std::mutex mu_;
  bool reaped_ = false;           // guarded by mu_
  std::optional<int> exit_code_;  // guarded by mu_
};

}  // namespace

hx::Result<std::unique_ptr<ChildProcess>> LaunchAsUser(const LaunchOptions& options,
                                                       const UserCredentials& credentials) {
  const std::string what = AsUserText(options, credentials);
  if (auto st = CheckAsUserTexts(options, credentials); !st) return std::unexpected(st.error());
  // Checked before the account lookup, so that an unprivileged caller gets the same answer whether
  // or not the user exists.
  if (::geteuid() != 0) {
    return hx::Fail(
        hx::kPermissionDenied,
        what + ": this process cannot switch to another user (it does not run as root)");
  }
  struct passwd pw {};
  struct passwd* found = nullptr;
  // The string fields of pw point into buf, which must live as long as pw.pw_name is used.
  std::vector<char> buf(16384);
  if (::getpwnam_r(credentials.username.c_str(), &pw, buf.data(), buf.size(), &found) != 0 ||
      found == nullptr) {
    return hx::Fail(hx::kNotFound, what + ": no such user");
  }
  const uid_t uid = pw.pw_uid;
  const gid_t gid = pw.pw_gid;
  int ngroups = 64;
  std::vector<gid_t> groups(ngroups);
  // When 64 places are too few, the call returns -1 and puts the needed count in ngroups, which
  // sizes the list for the second call. The resize after it cuts the list to the groups found.
  if (::getgrouplist(pw.pw_name, gid, groups.data(), &ngroups) < 0) {
    groups.resize(ngroups);
    ::getgrouplist(pw.pw_name, gid, groups.data(), &ngroups);
  }
  groups.resize(ngroups);

  // What the child uses is allocated before the fork: in the copy of a process with several
  // threads, another thread may have held the heap's lock.
  auto path = internal::ResolveProgram(options.program);
  if (!path) return hx::Fail(path.error());
  std::vector<std::string> argvText;
  argvText.push_back(options.program);
  argvText.insert(argvText.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv = internal::ExecVector(argvText);
  std::vector<std::string> envText = internal::ChildEnvironment(options);
  std::vector<char*> envp = internal::ExecVector(envText);
  const char* folder = options.working_folder.empty() ? nullptr : options.working_folder.c_str();
  std::string text = internal::LaunchText(options);

  // The child reports a failed switch or exec through this pipe (close-on-exec).
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return hx::Fail(hx::FromErrno(errno, "pipe"));
  const pid_t parent = ::getpid();
  const bool endWithParent = options.end_with_parent;
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return hx::Fail(hx::FromErrno(e, "fork"));
  }
  if (pid == 0) {
    ::close(report[0]);
    ::setpgid(0, 0);
    if (endWithParent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
    }
    int step = 0;
    // The uid goes last of the three, because setgroups and setgid need the root rights it gives
    // up. chdir follows it, so the folder is entered with the target user's permissions.
    if (::setgroups(groups.size(), groups.data()) != 0)
      step = 1;
    else if (::setgid(gid) != 0)
      step = 2;
    else if (::setuid(uid) != 0)
      step = 3;
    else if (folder != nullptr && ::chdir(folder) != 0)
      step = 5;
    else {
      ::execve(path->c_str(), argv.data(), envp.data());
      step = 4;
    }
    int msg[2] = {step, errno};
    (void)!::write(report[1], msg, sizeof(msg));
    ::_exit(127);
  }
  ::close(report[1]);
  // A successful exec closes the child's write end, so read returns 0; a failed step sends two
  // ints, such as {5, ENOENT} for a missing folder. The parent's own write end had to be closed
  // first, or read would never see the end.
  int msg[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(report[0], msg, sizeof(msg));
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // No UserChild will own this process, so it is reaped here.
  if (n == static_cast<ssize_t>(sizeof(msg))) {
    ::waitpid(pid, nullptr, 0);
    static const char* const kSteps[] = {"", "setgroups", "setgid", "setuid", "exec", "chdir"};
    return hx::Fail(
        hx::FromErrno(msg[1], what + ": " + kSteps[msg[0] >= 1 && msg[0] <= 5 ? msg[0] : 4]));
  }
  return std::unique_ptr<ChildProcess>(std::make_unique<UserChild>(pid, std::move(text)));
}

}  // namespace hx::os
