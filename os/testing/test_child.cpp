// os/testing/test_child.cpp
#include "os/testing/test_child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>

namespace hx::os::testing {

namespace {

constexpr std::string_view kFlag = "--hx-test-child=";

std::map<std::string, ChildCaseBody>& Cases() {
  static auto* cases = new std::map<std::string, ChildCaseBody>();
  return *cases;
}

std::vector<std::string> CommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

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
      std::fflush(stdout);
      ::dup2(saved_stdout, STDOUT_FILENO);
      ::close(saved_stdout);
      saved_stdout = -1;
    }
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
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(code);
    }
  }
};

}  // namespace

bool RegisterChildCase(const char* name, ChildCaseBody body) {
  static std::once_flag once;
  std::call_once(once, [] { ::testing::AddGlobalTestEnvironment(new ChildCaseRunner()); });
  Cases()[name] = body;
  if (saved_stdout < 0 && ChildCaseRequested(name)) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    saved_stdout = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (null >= 0 && saved_stdout >= 0) ::dup2(null, STDOUT_FILENO);
    if (null >= 0) ::close(null);
  }
  return true;
}

LaunchOptions ChildCaseOptions(const std::string& name, const std::vector<std::string>& args) {
  LaunchOptions options;
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  options.program = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "/proc/self/exe";
  options.args.push_back(std::string(kFlag) + name);
  options.args.insert(options.args.end(), args.begin(), args.end());
  return options;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

}  // namespace hx::os::testing
