/*
 * Runs a copy of hxsched in a temporary folder tree, so that a test can configure it, watch its
 * log and end it. The constructor lays out the files and their permissions, start keeps the child,
 * and end waits for it and collects its exit code and output. Settings the program should find at
 * start-up must be written before start. One child is held at a time, and end must release it
 * before the next start.
 */
#include "watchdog/testing/program_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "connector/testing/client_tls.h"
#include "os/testing/process_checks.h"

namespace Harbex::testing {

namespace fs = std::filesystem;

// program_ can be built from folder_ because the class declares folder_ first, and members are
// initialised in that order.
ProgramFolder::ProgramFolder(bool tlsFiles) : program_(folder_.path() / "program") {
  fs::permissions(folder_.path(), fs::perms(0755));
  fs::create_directories(program_);
  fs::create_directories(folder_.path() / "elsewhere");
  fs::copy_file(HX_HXSCHED_PROGRAM, program_ / "hxsched");
  if (tlsFiles) {
    auto tls = ClientTls::Make(program_);
    if (!tls) ADD_FAILURE() << tls.error();
  }
  // Comes last so that it also covers the TLS files just made, whatever modes they were created
  // with.
  for (const auto& entry : fs::recursive_directory_iterator(folder_.path())) {
    fs::permissions(entry.path(), entry.is_directory() || entry.path().filename() == "hxsched"
                                      ? fs::perms(0755)
                                      : fs::perms(0644));
  }
}

ProgramFolder::~ProgramFolder() {
  // A test that stopped at a failed assertion may leave its child running; it is killed and waited
  // for here.
  if (child_) end(SIGKILL);
}

void ProgramFolder::writeIni(const std::string& text) {
  std::ofstream(program_ / "hxwatchdog.ini") << text;
  fs::permissions(program_ / "hxwatchdog.ini", fs::perms(0644));
}

std::string ProgramFolder::log() const {
  std::ifstream in(logPath());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool ProgramFolder::waitForLog(const std::string& part, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (log().find(part) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void ProgramFolder::start(const std::vector<std::string>& args, bool unprivileged) {
  hx::os::LaunchOptions options{.program = (program_ / "hxsched").string(), .args = args};
  // Changing the user takes root; otherwise the program runs as the current user. setpriv replaces
  // itself with hxsched, so the child's id is the program's own and signals from end reach it.
  if (unprivileged && ::geteuid() == 0) {
    options.program = "setpriv";
    options.args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                    (program_ / "hxsched").string()};
    options.args.insert(options.args.end(), args.begin(), args.end());
  }
  options.working_folder = (folder_.path() / "elsewhere").string();
  // Files, not pipes: what the program starts may outlive it and keep its streams.
  const int out =
      ::open((folder_.path() / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err =
      ::open((folder_.path() / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  options.stdout_stream = hx::os::StdStream::Fd(out);
  options.stderr_stream = hx::os::StdStream::Fd(err);
  auto child = hx::os::DefaultProcessLauncher().Launch(options);
  ::close(out);
  ::close(err);
  // A failed launch leaves only this function: the test goes on, and after a first start pid gives
  // 0 and end gives -1.
  ASSERT_TRUE(child) << child.error().message();
  child_ = std::move(*child);
}

int ProgramFolder::pid() const { return child_ ? child_->Pid() : 0; }

bool ProgramFolder::running() const { return child_ && hx::os::testing::IsRunning(child_->Pid()); }

int ProgramFolder::end(int signal) {
  if (!child_) return -1;
  // With 0 the program has to end by itself, and the wait has no time limit.
  if (signal != 0) ::kill(child_->Pid(), signal);
  (void)child_->Wait();
  auto read = [this](const char* name) {
    std::ifstream in(folder_.path() / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  out_ = read("out.txt");
  err_ = read("err.txt");
  // Taken before the reset drops the child. After it a second end gives -1 and the destructor has
  // nothing to kill.
  const int code = child_->ExitCode().value_or(-1);
  child_.reset();
  return code;
}

}  // namespace Harbex::testing
