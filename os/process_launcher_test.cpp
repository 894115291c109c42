/*
 * Starts real children and checks what a caller can observe of them: the bytes in their pipes,
 * their exit status, and whether their process ids are still alive. The children are shell
 * commands or the named child cases below, which ChildCaseOptions turns into launch options.
 * Output is usually read to its end before Wait(), so that a child never blocks on a full pipe
 * while the test waits for it. Children that stay alive print a line such as "ready" or "pid=N"
 * first, which tells the test that they run or which process to watch after its parent has died.
 */
#include "os/process_launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "os/testing/process_checks.h"
#include "os/testing/temp_dir.h"
#include "os/testing/test_child.h"
#include "pkg/errors/testing.h"

namespace hx::os {
namespace {

using hx::os::testing::ReadAll;

// The shell's `read x` meets the end of input at once and leaves x empty, so the second output
// line is just "in=". Status 3 then comes back from Wait() as an error text, not as a success.
TEST(ProcessLauncherTest, RedirectsOutputAndReportsTheExit) {
  auto child = DefaultProcessLauncher().Launch(
      {.program = "sh", .args = {"-c", "echo out; echo err >&2; read x; echo \"in=$x\"; exit 3"}});
  HX_ASSERT_OK(child);
  EXPECT_EQ((*child)->String(), "sh -c echo out; echo err >&2; read x; echo \"in=$x\"; exit 3");
  EXPECT_EQ(::getpgid((*child)->Pid()), (*child)->Pid());    // leads its own group
  EXPECT_EQ(ReadAll((*child)->TakeStdout()), "out\nin=\n");  // stdin is the null device
  EXPECT_EQ(ReadAll((*child)->TakeStderr()), "err\n");
  auto st = (*child)->Wait();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "exit status 3");
}

// Covers both ways a program is found: the bare name goes through PATH, the name with a '/' is
// taken as a path.
TEST(ProcessLauncherTest, MissingProgramIsNotFound) {
  EXPECT_THAT(DefaultProcessLauncher().Launch({.program = "hx-no-such-program-here", .args = {}}),
              hx::testing::ErrorIs(hx::kNotFound));
  EXPECT_THAT(DefaultProcessLauncher().Launch({.program = "/nonexistent/bin/x", .args = {}}),
              hx::testing::ErrorIs(hx::kNotFound));
}

// The shell starts `sleep` in the background, prints its pid with `$!` and stays alive in `wait`.
// The sleeper shares the shell's process group, so the kill aimed at the negative pid reaches
// both.
TEST(ProcessLauncherTest, KillEndsTheWholeGroup) {
  auto child = DefaultProcessLauncher().Launch(
      {.program = "sh", .args = {"-c", "sleep 100 & echo $!; wait"}});
  HX_ASSERT_OK(child);
  int out = (*child)->TakeStdout();
  std::string line;
  // Read byte by byte up to the newline: the sleeper holds the write end of this pipe too, so
  // reading to the end would block until it finished.
  char c;
  while (::read(out, &c, 1) == 1 && c != '\n') line += c;
  ::close(out);
  const pid_t grandchild = std::stoi(line);
  (*child)->Kill();
  auto st = (*child)->Wait();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "signal: Killed");
  // The sleeper is the shell's child, not this process's, so it cannot be waited for with waitpid
  // and its end has to be observed from outside.
  EXPECT_TRUE(hx::os::testing::WaitUntilEnded(grandchild));
  (*child)->Kill();  // after the end: harmless
}

// Run by ChildEndsWithItsParent: launches a sleeper, reports its pid and dies without any
// clean-up.
HX_TEST_CHILD_CASE(launch_and_die) {
  auto child = DefaultProcessLauncher().Launch({.program = "sleep", .args = {"100"}});
  // A failed launch prints -1, which the parent test rejects with its check that the pid is above
  // 0.
  std::printf("pid=%d\n", child ? (*child)->Pid() : -1);
  // _exit() does not flush stdio buffers; without this the pid line would be lost, because
  // standard output is a pipe and therefore fully buffered.
  std::fflush(stdout);
  ::_exit(0);  // no destructor, no kill: only the parent-death signal can end the child
}

TEST(ProcessLauncherTest, ChildEndsWithItsParent) {
  auto helper =
      DefaultProcessLauncher().Launch(hx::os::testing::ChildCaseOptions("launch_and_die"));
  HX_ASSERT_OK(helper);
  // Reaches the end once the helper dies: the sleeper has a captured output pipe of its own and
  // holds no copy of the helper's.
  const std::string out = ReadAll((*helper)->TakeStdout());
  (void)(*helper)->Wait();
  auto at = out.find("pid=");
  ASSERT_NE(at, std::string::npos) << out;
  // Skips the four characters of "pid="; stoi stops at the newline, so "pid=123\n" gives 123.
  const pid_t pid = std::stoi(out.substr(at + 4));
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(hx::os::testing::WaitUntilEnded(pid));
}

namespace fs = std::filesystem;
using hx::os::testing::ChildCaseOptions;

// Child cases: this test program started again as the child a test needs.
HX_TEST_CHILD_CASE(print_cwd_env) {
  char cwd[4096];
  std::printf("cwd=%s\n", ::getcwd(cwd, sizeof cwd) ? cwd : "?");
  for (const auto& name : args) {
    const char* v = std::getenv(name.c_str());
    std::printf("%s=%s\n", name.c_str(), v ? v : "(unset)");
  }
  return 0;
}

HX_TEST_CHILD_CASE(echo_stdin) {
  char buf[256];
  ssize_t n;
  while ((n = ::read(0, buf, sizeof buf)) > 0) (void)!::write(1, buf, static_cast<size_t>(n));
  return 0;
}

// Writes each argument with one unbuffered write(), to standard error when it starts with 'e' and
// to standard output otherwise, so the order of the arguments is the order in which the bytes
// reach a shared pipe.
HX_TEST_CHILD_CASE(interleave) {
  for (const auto& a : args) (void)!::write(a[0] == 'e' ? 2 : 1, a.data(), a.size());
  return 0;
}

HX_TEST_CHILD_CASE(exit_with) { return std::stoi(args.at(0)); }

// The "ready" line proves that the child has got past exec into its own code. pause() returns
// after a handled signal, hence the loop.
HX_TEST_CHILD_CASE(pause) {
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

HX_TEST_CHILD_CASE(launch_detached_and_die) {
  auto options = ChildCaseOptions("pause");
  options.detached = true;
  // With the default pipe, the read end would vanish when this process dies, and the child's
  // "ready" could then end it with SIGPIPE.
  options.stdout_stream = StdStream::Null();
  auto child = DefaultProcessLauncher().Launch(options);
  std::printf("pid=%d\n", child ? (*child)->Pid() : -1);
  std::fflush(stdout);
  ::_exit(0);
}

// Takes single bytes so that nothing after the newline is consumed, and returns while the writer
// is still alive. At the end of input or on an error it gives what it has so far; the descriptor
// stays open.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

using hx::os::testing::TempDir;

TEST(ProcessLauncherTest, WorkingFolderAndEnvironmentReachTheChild) {
  TempDir dir;
  ::setenv("HX_LAUNCH_KEPT", "kept", 1);
  ::setenv("HX_LAUNCH_REPLACED", "old", 1);
  auto options = ChildCaseOptions("print_cwd_env",
                                  {"HX_LAUNCH_KEPT", "HX_LAUNCH_REPLACED", "HX_LAUNCH_ADDED"});
  options.working_folder = dir.path();
  // HX_LAUNCH_REPLACED is listed twice and the later entry must win: "old" from this process, then
  // "first", then "new". The value "a=b c" shows that only the first '=' separates name from
  // value.
  options.env = {
      {"HX_LAUNCH_REPLACED", "first"}, {"HX_LAUNCH_ADDED", "a=b c"}, {"HX_LAUNCH_REPLACED", "new"}};
  auto child = DefaultProcessLauncher().Launch(options);
  ::unsetenv("HX_LAUNCH_KEPT");
  ::unsetenv("HX_LAUNCH_REPLACED");
  HX_ASSERT_OK(child);
  // getcwd() reports a path without symbolic links, so the expected folder is made canonical
  // before comparing.
  EXPECT_EQ(ReadAll((*child)->TakeStdout()),
            "cwd=" + fs::canonical(dir.path()).string() +
                "\nHX_LAUNCH_KEPT=kept\nHX_LAUNCH_REPLACED=new\nHX_LAUNCH_ADDED=a=b c\n");
  HX_ASSERT_OK((*child)->Wait());
  EXPECT_EQ((*child)->ExitCode(), 0);
}

// On POSIX the chdir happens in the forked child, which sends its errno back through the report
// pipe. Launch therefore fails itself, instead of returning a child that exits at once.
TEST(ProcessLauncherTest, MissingWorkingFolderIsNotFound) {
  auto options = ChildCaseOptions("exit_with", {"0"});
  options.working_folder = "/nonexistent/hx-folder";
  EXPECT_THAT(DefaultProcessLauncher().Launch(options), hx::testing::ErrorIs(hx::kNotFound));
}

TEST(ProcessLauncherTest, StandardInputFromAPipe) {
  auto options = ChildCaseOptions("echo_stdin");
  options.stdin_stream = StdStream::Pipe();
  auto child = DefaultProcessLauncher().Launch(options);
  HX_ASSERT_OK(child);
  const int in = (*child)->TakeStdin();
  ASSERT_GE(in, 0);
  EXPECT_EQ((*child)->TakeStdin(), -1);  // taken once
  // Two lines of 9 bytes each, 18 in all, fit in the pipe's buffer, so this write does not need
  // the child to have read anything yet.
  ASSERT_EQ(::write(in, "line one\nline two\n", 18), 18);
  ::close(in);  // the child sees the end of its input
  EXPECT_EQ(ReadAll((*child)->TakeStdout()), "line one\nline two\n");
  HX_ASSERT_OK((*child)->Wait());
}

TEST(ProcessLauncherTest, OutputAndErrorShareOnePipeInTheOrderWritten) {
  auto options = ChildCaseOptions("interleave", {"o1 ", "e1 ", "o2 ", "e2 ", "e3 ", "o3"});
  options.stderr_stream = StdStream::ToStdout();
  auto child = DefaultProcessLauncher().Launch(options);
  HX_ASSERT_OK(child);
  // Standard error is a dup2 of descriptor 1 in the child and has no pipe of its own, so there is
  // no second read end to take.
  EXPECT_EQ((*child)->TakeStderr(), -1);
  EXPECT_EQ(ReadAll((*child)->TakeStdout()), "o1 e1 o2 e2 e3 o3");
  HX_ASSERT_OK((*child)->Wait());
}

TEST(ProcessLauncherTest, CallersDescriptorsAndTheNullDevice) {
  // One child's output feeds another's input through a pipe the caller made; the error streams
  // go to the null device and to the caller's own pipe.
  int link[2], errors[2];
  ASSERT_EQ(::pipe2(link, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(errors, O_CLOEXEC), 0);
  auto writer_options = ChildCaseOptions("interleave", {"from writer ", "e-lost"});
  writer_options.stdout_stream = StdStream::Fd(link[1]);
  writer_options.stderr_stream = StdStream::Null();
  auto reader_options = ChildCaseOptions("interleave", {"e-kept"});
  // This child gets the same read end as the echoing one, but `interleave` never reads its input,
  // so it takes none of the writer's text.
  reader_options.stdin_stream = StdStream::Fd(link[0]);
  reader_options.stderr_stream = StdStream::Fd(errors[1]);
  auto writer = DefaultProcessLauncher().Launch(writer_options);
  auto echo_options = ChildCaseOptions("echo_stdin");
  echo_options.stdin_stream = StdStream::Fd(link[0]);
  auto reader = DefaultProcessLauncher().Launch(echo_options);
  auto err_writer = DefaultProcessLauncher().Launch(reader_options);
  // The children hold their own copies: the caller's descriptors are still the caller's.
  ::close(link[0]);
  ::close(link[1]);
  ::close(errors[1]);
  HX_ASSERT_OK(writer);
  HX_ASSERT_OK(reader);
  HX_ASSERT_OK(err_writer);
  EXPECT_EQ((*writer)->TakeStdout(), -1);
  EXPECT_EQ((*writer)->TakeStderr(), -1);
  // The echoing child sees the end of its input only when every write end of `link` is closed: the
  // writer's copy at its exit and the caller's own above.
  EXPECT_EQ(ReadAll((*reader)->TakeStdout()), "from writer ");
  EXPECT_EQ(ReadAll(errors[0]), "e-kept");
  HX_EXPECT_OK((*writer)->Wait());
  HX_EXPECT_OK((*reader)->Wait());
  HX_EXPECT_OK((*err_writer)->Wait());
}

// The two refusals come from different places on POSIX: ToStdout() for standard output is rejected
// at the start of Spawn, descriptor -1 later in PlanStream. Both happen before the fork, so no
// child is created.
TEST(ProcessLauncherTest, OptionsThatDoNotFitAreRefused) {
  auto options = ChildCaseOptions("exit_with", {"0"});
  options.stdout_stream = StdStream::ToStdout();
  EXPECT_THAT(DefaultProcessLauncher().Launch(options), hx::testing::ErrorIs(hx::kInvalidArgument));
  options.stdout_stream = StdStream::Fd(-1);
  EXPECT_THAT(DefaultProcessLauncher().Launch(options), hx::testing::ErrorIs(hx::kInvalidArgument));
}

TEST(ProcessLauncherTest, ExitCodeStandsBesideTheExitText) {
  const struct {
    std::string code;
    std::string text;
  } kCases[] = {{"0", ""}, {"3", "exit status 3"}, {"255", "exit status 255"}};
  for (const auto& c : kCases) {
    auto child = DefaultProcessLauncher().Launch(ChildCaseOptions("exit_with", {c.code}));
    HX_ASSERT_OK(child);
    // Stays empty even if the child has already exited, because the status is recorded by Wait()
    // and not by the exit itself.
    EXPECT_EQ((*child)->ExitCode(), std::nullopt);  // not yet waited for
    auto st = (*child)->Wait();
    EXPECT_EQ(st ? "" : st.error().message(), c.text);
    EXPECT_EQ((*child)->ExitCode(), std::stoi(c.code));
  }
  auto killed = DefaultProcessLauncher().Launch(ChildCaseOptions("pause"));
  HX_ASSERT_OK(killed);
  (*killed)->Kill();
  EXPECT_THAT((*killed)->Wait(), hx::testing::ErrorText("signal: Killed"));
  // A child ended by a signal has no exit status, so the value stays empty although Wait() has
  // reaped it.
  EXPECT_EQ((*killed)->ExitCode(), std::nullopt);
}

TEST(ProcessLauncherTest, DroppingAnOrdinaryHandleEndsTheChild) {
  pid_t pid;
  {
    auto child = DefaultProcessLauncher().Launch(ChildCaseOptions("pause"));
    HX_ASSERT_OK(child);
    pid = (*child)->Pid();
    EXPECT_EQ(ReadLine((*child)->TakeStdout()), "ready");
  }
  // Being gone asks for more than having ended: the destructor kills the child, then leaves a
  // waitpid() to a side thread, so the pid may linger briefly as a zombie.
  EXPECT_TRUE(hx::os::testing::WaitUntilGone(pid));  // killed and reaped
}

TEST(ProcessLauncherTest, DetachedChildOutlivesItsHandleAndLeavesNoZombie) {
  auto options = ChildCaseOptions("pause");
  options.detached = true;
  pid_t pid;
  {
    auto child = DefaultProcessLauncher().Launch(options);
    HX_ASSERT_OK(child);
    pid = (*child)->Pid();
    const int out = (*child)->TakeStdout();
    EXPECT_EQ(ReadLine(out), "ready");
    ::close(out);
  }
  EXPECT_TRUE(hx::os::testing::IsRunning(pid));
  EXPECT_EQ(::getsid(pid), pid);  // a session of its own
  // The destructor did not kill the detached child, but its side thread is already blocked in
  // waitpid(); this signal ends the child and lets that thread reap it.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(hx::os::testing::WaitUntilGone(pid));  // reaped although nobody waits for it
}

TEST(ProcessLauncherTest, DetachedChildOutlivesTheProcessThatStartedIt) {
  auto starter = DefaultProcessLauncher().Launch(ChildCaseOptions("launch_detached_and_die"));
  HX_ASSERT_OK(starter);
  const std::string out = ReadAll((*starter)->TakeStdout());
  HX_ASSERT_OK((*starter)->Wait());
  auto at = out.find("pid=");
  ASSERT_NE(at, std::string::npos) << out;
  const pid_t pid = std::stoi(out.substr(at + 4));
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(hx::os::testing::IsRunning(pid));
  ::kill(pid, SIGKILL);
  // The starter is dead, so the child now belongs to another parent. This process cannot reap it
  // and can check only that it has ended.
  EXPECT_TRUE(hx::os::testing::WaitUntilEnded(pid));
}

TEST(ProcessLauncherTest, CommandLineOptionsSplitAndMakeTheProgramNative) {
  // A path loses its ".exe" and gets forward slashes, while the bare "httpd.exe" is kept as
  // written. The empty line must still split into one empty word, since CommandLineOptions takes
  // the first word unconditionally.
  const struct {
    std::string line;
    std::string program;
    std::vector<std::string> args;
  } kCases[] = {
      {"\"C:\\Program Files\\hx\\HX-NSS_Maestro.exe\" -c \"a b\" x",
       "C:/Program Files/hx/maestro",
       {"-c", "a b", "x"}},
      {"/opt/hx\\bin\\hxsched.exe", "/opt/hx/bin/hxsched", {}},
      {"httpd.exe -k install", "httpd.exe", {"-k", "install"}},
      {"", "", {}},
  };
  for (const auto& c : kCases) {
    const auto options = CommandLineOptions(c.line);
    EXPECT_EQ(options.program, c.program) << c.line;
    EXPECT_EQ(options.args, c.args) << c.line;
  }
  EXPECT_THAT(DefaultProcessLauncher().Launch(CommandLineOptions("")),
              hx::testing::ErrorIs(hx::kNotFound));
}

TEST(ProcessLauncherTest, LaunchesACommandLineWithABareNameOrAQuotedPath) {
  TempDir dir;
  const std::string script = dir.path() + "/has space/run me.sh";
  fs::create_directories(dir.path() + "/has space");
  {
    std::ofstream out(script);
    // Prints the argument count and the first argument, so "1:one arg" proves that the quoted
    // blank did not split it. The enclosing block closes the stream before the launch, as Linux
    // refuses to execute a file that is open for writing.
    out << "#!/bin/sh\necho \"$#:$1\"\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  auto quoted =
      DefaultProcessLauncher().Launch(CommandLineOptions("\"" + script + "\" \"one arg\""));
  HX_ASSERT_OK(quoted);
  EXPECT_EQ(ReadAll((*quoted)->TakeStdout()), "1:one arg\n");
  HX_EXPECT_OK((*quoted)->Wait());

  // The quotes keep "exit 4" together as the single script argument of -c; split in two, the shell
  // would run a plain `exit` and end with status 0.
  auto bare = DefaultProcessLauncher().Launch(CommandLineOptions("sh -c \"exit 4\""));
  HX_ASSERT_OK(bare);
  EXPECT_THAT((*bare)->Wait(), hx::testing::ErrorText("exit status 4"));
  EXPECT_EQ((*bare)->ExitCode(), 4);
}

}  // namespace
}  // namespace hx::os
