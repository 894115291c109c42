// The process launcher on Windows: children are copies of this test program (helpers below).
#include "os/process_launcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "os/testing/platform.h"
#include "os/testing/temp_dir.h"
#include "pkg/errors/testing.h"

namespace hx::os {
namespace {

using ssize_t = int;

std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::_read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::_close(fd);
  return out;
}

// The helpers below run in a fresh copy of this test program, started by the tests with
// HX_TEST_CHILD naming the helper; in a normal run they skip.
bool IsChild(const char* which) {
  const char* v = std::getenv("HX_TEST_CHILD");
  return v != nullptr && std::string(v) == which;
}

// A copy of this program that runs the helper `test` (ProcessLauncherChild.<test>).
LaunchOptions Helper(const std::string& test, std::vector<std::string> more = {}) {
  LaunchOptions o{.program = testing::SelfPath(), .args = {"--gtest_filter=ProcessLauncherChild." + test}};
  o.args.insert(o.args.end(), more.begin(), more.end());
  return o;
}

// Writes "out" and the arguments after the filter to standard output, "err" to standard error,
// what it read from standard input as "in=...", and exits with status 3.
TEST(ProcessLauncherChild, Echo) {
  if (!IsChild("echo")) GTEST_SKIP() << "helper of RunsAChildWithPipesAndArguments";
  std::string in;
  for (int c; (c = std::getchar()) != EOF;) in += static_cast<char>(c);
  std::string out = "\nout\n";
  // The program's own reading of its wide command line (the C runtime's narrow argv would pass
  // through the ANSI code page); the streams binary, so "\n" stays "\n".
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  int argc = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> argv;
  for (int i = 0; i < argc; ++i) argv.push_back(win32::Utf8(wargv[i]));
  ::LocalFree(wargv);
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i].rfind("--gtest_", 0) != 0) out += "arg=[" + argv[i] + "]\n";
  }
  out += "in=" + in + "\n";
  std::fputs(out.c_str(), stdout);
  std::fputs("err\n", stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(3);
}

// The arguments arrive exactly as given (on Windows through one command-line text), standard
// input is the null device, output and error come through their own pipes.
TEST(ProcessLauncherTest, RunsAChildWithPipesAndArguments) {
  const std::vector<std::string> args = {"a b", "q\"uote", "back\\", "", "tail\\", "\xc3\xbcml\xc3\xa4ut", "x\ty"};
  testing::SetEnv("HX_TEST_CHILD", "echo");
  auto child = DefaultProcessLauncher().Launch(Helper("Echo", args));
  testing::SetEnv("HX_TEST_CHILD", nullptr);
  HX_ASSERT_OK(child);
  const std::string out = ReadAll((*child)->TakeStdout());
  EXPECT_EQ(ReadAll((*child)->TakeStderr()), "err\n");
  std::string want = "\nout\n";
  for (const auto& a : args) want += "arg=[" + a + "]\n";
  want += "in=\n";
  EXPECT_NE(out.find(want), std::string::npos) << out;
  EXPECT_EQ((*child)->ExitCode(), std::nullopt);  // not waited for yet
  auto st = (*child)->Wait();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "exit status 3");
  EXPECT_EQ((*child)->ExitCode(), std::optional<int>(3));
}

bool Ended(int pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return true;
  const bool ended = ::WaitForSingleObject(h, 10000) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return ended;
}

// Starts a sleeping copy of this program outside of its own ending (end_with_parent off, the
// ChildProcess left behind), reports its pid, then either sleeps or (HX_TEST_CHILD=orphan, with
// end_with_parent on) ends at once without any clean-up.
TEST(ProcessLauncherChild, Tree) {
  const bool orphan = IsChild("orphan");
  if (!IsChild("tree") && !orphan) GTEST_SKIP() << "helper of KillEndsTheWholeTree";
  testing::SetEnv("HX_TEST_CHILD", "sleep");
  LaunchOptions o = Helper("Sleep");
  o.end_with_parent = orphan;
  auto grandchild = DefaultProcessLauncher().Launch(o);
  std::printf("\npid=%d\n", grandchild ? (*grandchild)->Pid() : -1);
  std::fflush(stdout);
  if (orphan) std::_Exit(0);  // no destructor, no kill: only the job's end can end it
  (void)grandchild->release();
  std::this_thread::sleep_for(std::chrono::seconds(100));
}

TEST(ProcessLauncherChild, Sleep) {
  if (!IsChild("sleep")) GTEST_SKIP() << "helper of KillEndsTheWholeTree";
  std::this_thread::sleep_for(std::chrono::seconds(100));
}

int ReadPid(int fd) {
  std::string text;
  char c;
  while (::_read(fd, &c, 1) == 1) {
    text += c;
    auto at = text.find("\npid=");
    if (at != std::string::npos && text.back() == '\n' && text.size() > at + 6) {
      return std::stoi(text.substr(at + 5));
    }
  }
  return -1;
}

TEST(ProcessLauncherTest, KillEndsTheWholeTree) {
  testing::SetEnv("HX_TEST_CHILD", "tree");
  auto child = DefaultProcessLauncher().Launch(Helper("Tree"));
  testing::SetEnv("HX_TEST_CHILD", nullptr);
  HX_ASSERT_OK(child);
  const int out = (*child)->TakeStdout();
  const int grandchild = ReadPid(out);
  ::_close(out);
  ASSERT_GT(grandchild, 0);
  (*child)->Kill();
  auto st = (*child)->Wait();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "signal: Killed");
  EXPECT_EQ((*child)->ExitCode(), std::nullopt);
  EXPECT_TRUE(Ended(grandchild));
  (*child)->Kill();  // after the end: harmless
}

TEST(ProcessLauncherTest, ChildEndsWithItsParent) {
  testing::SetEnv("HX_TEST_CHILD", "orphan");
  auto helper = DefaultProcessLauncher().Launch(Helper("Tree"));
  testing::SetEnv("HX_TEST_CHILD", nullptr);
  HX_ASSERT_OK(helper);
  const int out = (*helper)->TakeStdout();
  const int pid = ReadPid(out);
  ::_close(out);
  (void)(*helper)->Wait();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Ended(pid));
}

// Writes its working folder and two variables of its environment to standard output.
TEST(ProcessLauncherChild, Where) {
  if (!IsChild("where")) GTEST_SKIP() << "helper of RunsInTheFolderAndEnvironmentGiven";
  ::_setmode(::_fileno(stdout), _O_BINARY);
  std::printf("cwd=%s\nA=%s\nB=%s\n", std::filesystem::current_path().string().c_str(),
              std::getenv("HX_TEST_A") ? std::getenv("HX_TEST_A") : "<unset>",
              std::getenv("HX_TEST_B") ? std::getenv("HX_TEST_B") : "<unset>");
  std::fflush(stdout);
  std::_Exit(0);
}

// Standard input from a pipe of the caller's, standard error into standard output's pipe.
TEST(ProcessLauncherTest, StreamsGoWhereTheCallerChooses) {
  LaunchOptions o = Helper("Echo");
  o.env = {{"HX_TEST_CHILD", "echo"}};
  o.stdin_stream = StdStream::Pipe();
  o.stderr_stream = StdStream::ToStdout();
  auto child = DefaultProcessLauncher().Launch(o);
  HX_ASSERT_OK(child);
  EXPECT_EQ((*child)->TakeStderr(), -1);
  const int in = (*child)->TakeStdin();
  ASSERT_GE(in, 0);
  ASSERT_EQ(::_write(in, "hello", 5), 5);
  ::_close(in);
  const std::string out = ReadAll((*child)->TakeStdout());
  EXPECT_NE(out.find("in=hello\n"), std::string::npos) << out;
  EXPECT_NE(out.find("err\n"), std::string::npos) << out;
  EXPECT_THAT((*child)->Wait(), hx::testing::ErrorIs(hx::kIO));
  EXPECT_EQ((*child)->ExitCode(), std::optional<int>(3));
}

// Standard output into a file the caller opened, standard error to the null device.
TEST(ProcessLauncherTest, StreamsGoToTheCallersDescriptorOrNowhere) {
  testing::TempDir tmp("hx-launch");
  const std::string path = tmp.Path("out.txt");
  const int fd = ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
  ASSERT_GE(fd, 0);
  LaunchOptions o = Helper("Echo");
  o.env = {{"HX_TEST_CHILD", "echo"}};
  o.stdout_stream = StdStream::Fd(fd);
  o.stderr_stream = StdStream::Null();
  auto child = DefaultProcessLauncher().Launch(o);
  HX_ASSERT_OK(child);
  EXPECT_EQ((*child)->TakeStdout(), -1);
  EXPECT_EQ((*child)->TakeStderr(), -1);
  (void)(*child)->Wait();
  ::_close(fd);  // still the caller's: the child had a copy
  std::ifstream file(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\nout\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("err"), std::string::npos) << text;
}

TEST(ProcessLauncherTest, RunsInTheFolderAndEnvironmentGiven) {
  testing::TempDir tmp("hx-launch");
  testing::SetEnv("HX_TEST_B", "old");
  LaunchOptions o = Helper("Where");
  o.working_folder = tmp.path();
  o.env = {{"HX_TEST_CHILD", "where"}, {"HX_TEST_A", "x y"}, {"hx_test_b", "new"}};
  auto child = DefaultProcessLauncher().Launch(o);
  testing::SetEnv("HX_TEST_B", nullptr);
  HX_ASSERT_OK(child);
  const std::string out = ReadAll((*child)->TakeStdout());
  HX_EXPECT_OK((*child)->Wait());
  const auto at = out.find("cwd=");
  ASSERT_NE(at, std::string::npos) << out;
  const auto cwd = out.substr(at + 4, out.find('\n', at) - at - 4);
  EXPECT_TRUE(std::filesystem::equivalent(cwd, tmp.path())) << out;
  EXPECT_NE(out.find("\nA=x y\nB=new\n"), std::string::npos) << out;

  o.working_folder = tmp.Path("missing");
  EXPECT_THAT(DefaultProcessLauncher().Launch(o), hx::testing::ErrorIs(hx::kNotFound));
}

TEST(ProcessLauncherTest, ADetachedChildOutlivesItsHandle) {
  LaunchOptions o = Helper("Sleep");
  o.env = {{"HX_TEST_CHILD", "sleep"}};
  o.detached = true;
  auto child = DefaultProcessLauncher().Launch(o);
  HX_ASSERT_OK(child);
  const int pid = (*child)->Pid();
  child->reset();
  HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(::WaitForSingleObject(h, 200), static_cast<DWORD>(WAIT_TIMEOUT));
  ::TerminateProcess(h, 1);
  ::CloseHandle(h);
}

TEST(ProcessLauncherTest, OptionsThatDoNotFitAreRefused) {
  LaunchOptions bad_fd = Helper("Echo");
  bad_fd.stdout_stream = StdStream::Fd(-1);
  EXPECT_THAT(DefaultProcessLauncher().Launch(bad_fd), hx::testing::ErrorIs(hx::kInvalidArgument));
  LaunchOptions input_to_output = Helper("Echo");
  input_to_output.stdin_stream = StdStream::ToStdout();
  EXPECT_THAT(DefaultProcessLauncher().Launch(input_to_output),
              hx::testing::ErrorIs(hx::kInvalidArgument));
}

TEST(ProcessLauncherTest, MissingProgramIsNotFound) {
  EXPECT_THAT(DefaultProcessLauncher().Launch({.program = "hx-no-such-program-here", .args = {}}),
              hx::testing::ErrorIs(hx::kNotFound));
  EXPECT_THAT(DefaultProcessLauncher().Launch({.program = "C:\\nonexistent\\bin\\x.exe", .args = {}}),
              hx::testing::ErrorIs(hx::kNotFound));
}


}  // namespace
}  // namespace hx::os
