// os/testing/test_child.cpp
#include "os/testing/test_child.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>

#include "os/testing/platform.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#else
#include <unistd.h>
#endif

namespace hx::os::testing {

namespace {

constexpr std::string_view kFlag = "--hx-test-child=";

// Made on first use, because cases register from static initialisers of other source files in no
// fixed order, and never deleted, so it outlasts static destruction.
std::map<std::string, ChildCaseBody>& Cases() {
  static auto* cases = new std::map<std::string, ChildCaseBody>();
  return *cases;
}

// Asks the system for the arguments, because registration needs them before main has received any.
std::vector<std::string> CommandLine() {
  std::vector<std::string> args;
#ifdef _WIN32
  int argc = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  for (int i = 0; i < argc; ++i) args.push_back(hx::os::win32::Utf8(wargv[i]));
  ::LocalFree(wargv);
#else
  // Each argument ends with a NUL byte, so empty ones survive: "a", NUL, NUL, "b", NUL gives "a",
  // "" and "b".
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
#endif
  return args;
}

#ifdef _WIN32
int Duplicate(int fd) { return ::_dup(fd); }
int DuplicateTo(int fd, int to) { return ::_dup2(fd, to); }
void Close(int fd) { ::_close(fd); }
int OpenNull() { return ::_open("NUL", _O_WRONLY); }
[[noreturn]] void Exit(int code) { ::_exit(code); }
int Read(int fd, char* buf, std::size_t size) {
  return ::_read(fd, buf, static_cast<unsigned>(size));
}
#else
// Takes a number from 3 up, so the copy never fills a closed standard stream, and programs started
// meanwhile do not inherit it.
int Duplicate(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }
// dup2 leaves the new descriptor open across exec, even when the source is marked close-on-exec.
int DuplicateTo(int fd, int to) { return ::dup2(fd, to); }
void Close(int fd) { ::close(fd); }
int OpenNull() { return ::open("/dev/null", O_WRONLY | O_CLOEXEC); }
[[noreturn]] void Exit(int code) { ::_exit(code); }
ssize_t Read(int fd, char* buf, std::size_t size) { return ::read(fd, buf, size); }
#endif
constexpr int kStdout = 1;

// The test program's own standard output while a child case is requested: until the case runs,
// what the test framework prints goes to the null device, so the case's output is its own.
int saved_stdout = -1;

bool ChildCaseRequested(std::string_view name) {
  for (const auto& a : CommandLine())
    if (a.rfind(kFlag, 0) == 0 && std::string_view(a).substr(kFlag.size()) == name) return true;
  return false;
}

// Runs the requested case as the test run begins, when every case is registered.
class ChildCaseRunner final : public ::testing::Environment {
 public:
  void SetUp() override {
    const auto args = CommandLine();
    if (saved_stdout >= 0) {
      // Text still buffered must go to the null device; flushed after the switch, it would land in
      // the case's output.
      std::fflush(stdout);
      DuplicateTo(saved_stdout, kStdout);
      Close(saved_stdout);
      saved_stdout = -1;
    }
    // The first flag decides, since Exit does not return. With "--hx-test-child=a" followed by
    // "x", case a receives only "x".
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i].rfind(kFlag, 0) != 0) continue;
      const std::string name = args[i].substr(kFlag.size());
      const auto it = Cases().find(name);
      int code = 2;
      if (it == Cases().end()) {
        std::fprintf(stderr, "no child case \"%s\"\n", name.c_str());
      } else {
        code = it->second(std::vector<std::string>(args.begin() + i + 1, args.end()));
      }
      // Exit skips the flushing of a normal exit, so the case's buffered output would be lost
      // without this.
      std::fflush(stdout);
      std::fflush(stderr);
      Exit(code);
    }
  }
};

}  // namespace

bool RegisterChildCase(const char* name, ChildCaseBody body) {
  static std::once_flag once;
  // The test framework takes ownership of the environment, so it is added once, however many cases
  // register.
  std::call_once(once, [] { ::testing::AddGlobalTestEnvironment(new ChildCaseRunner()); });
  Cases()[name] = body;
  // A second redirection would save the null device as the real output, hence the check of
  // saved_stdout. That variable has a constant initial value, so it is already -1 when the first
  // static initialiser registers a case.
  if (saved_stdout < 0 && ChildCaseRequested(name)) {
    const int null = OpenNull();
    saved_stdout = Duplicate(kStdout);
    if (null >= 0 && saved_stdout >= 0) DuplicateTo(null, kStdout);
    if (null >= 0) Close(null);
  }
  return true;
}

LaunchOptions ChildCaseOptions(const std::string& name, const std::vector<std::string>& args) {
  LaunchOptions options;
  options.program = SelfPath();
  options.args.push_back(std::string(kFlag) + name);
  options.args.insert(options.args.end(), args.begin(), args.end());
  return options;
}

LaunchOptions AsNobody(LaunchOptions options) {
  // Both insertions go to the front, so the later one comes first: setpriv, its three options, the
  // former program, then its arguments.
  options.args.insert(options.args.begin(), options.program);
  options.args.insert(options.args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups"});
  options.program = "setpriv";
  return options;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const auto n = Read(fd, buf, sizeof buf);
    if (n > 0) {
      // A read interrupted by a signal is repeated; another error ends the loop like the end of
      // the pipe, and what was read so far is returned.
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  Close(fd);
  return out;
}

}  // namespace hx::os::testing
