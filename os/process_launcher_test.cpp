#include "os/process_launcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "pkg/errors/testing.h"

namespace hx::os {
namespace {

std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// True once the process is gone or a zombie.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(ProcessLauncherTest, RedirectsOutputAndReportsTheExit) {
  auto child = DefaultProcessLauncher().Launch(
      {.program = "sh", .args = {"-c", "echo out; echo err >&2; read x; echo \"in=$x\"; exit 3"}});
  HX_ASSERT_OK(child);
  EXPECT_EQ((*child)->String(), "sh -c echo out; echo err >&2; read x; echo \"in=$x\"; exit 3");
  EXPECT_EQ(::getpgid((*child)->Pid()), (*child)->Pid());  // leads its own group
  EXPECT_EQ(ReadAll((*child)->TakeStdout()), "out\nin=\n");  // stdin is the null device
  EXPECT_EQ(ReadAll((*child)->TakeStderr()), "err\n");
  auto st = (*child)->Wait();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "exit status 3");
}

TEST(ProcessLauncherTest, MissingProgramIsNotFound) {
  EXPECT_THAT(DefaultProcessLauncher().Launch({.program = "hx-no-such-program-here", .args = {}}),
              hx::testing::ErrorIs(hx::kNotFound));
  EXPECT_THAT(DefaultProcessLauncher().Launch({.program = "/nonexistent/bin/x", .args = {}}),
              hx::testing::ErrorIs(hx::kNotFound));
}

TEST(ProcessLauncherTest, KillEndsTheWholeGroup) {
  auto child = DefaultProcessLauncher().Launch(
      {.program = "sh", .args = {"-c", "sleep 100 & echo $!; wait"}});
  HX_ASSERT_OK(child);
  int out = (*child)->TakeStdout();
  std::string line;
  char c;
  while (::read(out, &c, 1) == 1 && c != '\n') line += c;
  ::close(out);
  const pid_t grandchild = std::stoi(line);
  (*child)->Kill();
  auto st = (*child)->Wait();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "signal: Killed");
  while (!Ended(grandchild)) std::this_thread::yield();
  (*child)->Kill();  // after the end: harmless
}

// Run by ChildEndsWithItsParent in a fresh copy of this test program: launches a sleeper,
// reports its pid and dies without any clean-up.
TEST(ProcessLauncherChild, LaunchAndDie) {
  if (std::getenv("HX_TEST_CHILD") == nullptr) GTEST_SKIP() << "helper of ChildEndsWithItsParent";
  auto child = DefaultProcessLauncher().Launch({.program = "sleep", .args = {"100"}});
  std::printf("pid=%d\n", child ? (*child)->Pid() : -1);
  std::fflush(stdout);
  ::_exit(0);  // no destructor, no kill: only the parent-death signal can end the child
}

TEST(ProcessLauncherTest, ChildEndsWithItsParent) {
  ::setenv("HX_TEST_CHILD", "1", 1);
  auto helper = DefaultProcessLauncher().Launch(
      {.program = "/proc/self/exe", .args = {"--gtest_filter=ProcessLauncherChild.LaunchAndDie"}});
  ::unsetenv("HX_TEST_CHILD");
  HX_ASSERT_OK(helper);
  const std::string out = ReadAll((*helper)->TakeStdout());
  (void)(*helper)->Wait();
  auto at = out.find("pid=");
  ASSERT_NE(at, std::string::npos) << out;
  const pid_t pid = std::stoi(out.substr(at + 4));
  ASSERT_GT(pid, 0);
  while (!Ended(pid)) std::this_thread::yield();
}

}  // namespace
}  // namespace hx::os
