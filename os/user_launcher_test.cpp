/*
 * Runs LaunchAsUser against real processes and checks the error kinds, the error texts and the
 * child's exit. Refusals that depend only on the texts or options can be tested under any account.
 * A real start needs root on POSIX, or on Windows an account named in the environment, and is
 * skipped without it. On POSIX the real starts go to the account nobody, and their shell commands
 * turn what the child sees into an exit status, which Wait() passes back.
 */
#include "os/user_launcher.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "os/testing/platform.h"
#include "pkg/errors/testing.h"

namespace hx::os {
namespace {

LaunchOptions Program(std::string program, std::vector<std::string> args = {}) {
  LaunchOptions o;
  o.program = std::move(program);
  o.args = std::move(args);
  return o;
}

#ifdef _WIN32
TEST(LaunchAsUser, RejectsNulInAnyText) {
  const std::string self = testing::SelfPath();
  // Each entry puts a NUL in one credential. The explicit lengths are needed: built from the
  // literal alone, "a\0b" would end at "a".
  for (const UserCredentials& c : {UserCredentials{.username = std::string("a\0b", 3), .password = "pw", .domain = ""},
                                   UserCredentials{.username = "a", .password = std::string("p\0w", 3), .domain = ""},
                                   UserCredentials{.username = "a", .password = "pw", .domain = std::string("d\0", 2)}}) {
    auto r = LaunchAsUser(Program(self), c);
    ASSERT_FALSE(r);
    EXPECT_TRUE(hx::is(r.error(), hx::kInvalidArgument)) << r.error().message();
  }
}

// A log-on with a wrong password is refused, and the password is in no text.
TEST(LaunchAsUser, RefusesAWrongPasswordAndKeepsItOut) {
  HX_SKIP_UNDER_WINE("CreateProcessWithLogonW is a stub that always fails, and wine's log-on accepts any "
                     "user and any password");
  auto r = LaunchAsUser(Program(testing::SelfPath(), {"--gtest_list_tests"}),
                        {.username = "hx-no-such-user-42", .password = "s3cr3t-pw", .domain = "."});
  ASSERT_FALSE(r);
  EXPECT_TRUE(hx::is(r.error(), hx::kPermissionDenied)) << r.error().message();
  EXPECT_EQ(r.error().message().find("s3cr3t-pw"), std::string::npos);
  // rfind from position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(r.error().message().rfind("CreateProcessWithLogonW: ", 0), 0u) << r.error().message();
}

// The program runs and its exit status is reported as for any other child.
TEST(LaunchAsUser, RunsTheProgramAndReportsItsExit) {
  HX_SKIP_UNDER_WINE("CreateProcessWithLogonW is a stub that always fails");
  // Windows needs a real account to log on with.
  const char* user = std::getenv("HX_TEST_WIN_USER");
  const char* password = std::getenv("HX_TEST_WIN_PASSWORD");
  if (user == nullptr || password == nullptr) {
    GTEST_SKIP() << "needs a local account in HX_TEST_WIN_USER and HX_TEST_WIN_PASSWORD";
  }
  // The test program starts itself with a filter that matches no test, so the child ends with
  // status 0 and does not run this suite again.
  auto ok = LaunchAsUser(Program(testing::SelfPath(), {"--gtest_filter=NoSuchTest.None"}),
                         {.username = user, .password = password, .domain = "."});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE((*ok)->Wait());
}
#else
TEST(LaunchAsUser, RefusesWithoutTheRightToSwitchAndKeepsThePasswordOut) {
  struct passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  // A child that cannot switch user: drop to nobody first when running as root.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is dropped first, since setgid would fail once the uid is nobody's. The fork
    // confines this to a child, so the test process keeps its rights, and exit codes 10 to 14 tell
    // the parent which check failed.
    if (::geteuid() == 0 && (::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(10);
    auto child = LaunchAsUser(Program("/bin/true"),
                              {.username = "root", .password = "s3cr3t-pw", .domain = "CORP"});
    if (child) ::_exit(11);
    if (!hx::is(child.error(), hx::kPermissionDenied)) ::_exit(12);
    const std::string text = child.error().message();
    if (text.find("s3cr3t-pw") != std::string::npos) ::_exit(13);
    if (text.find("cannot switch") == std::string::npos) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(LaunchAsUser, RejectsNulAndUnknownUsers) {
  auto nul = LaunchAsUser(Program("/bin/true"),
                          {.username = std::string("a\0b", 3), .password = "pw", .domain = ""});
  ASSERT_FALSE(nul);
  EXPECT_TRUE(hx::is(nul.error(), hx::kInvalidArgument)) << nul.error().message();
  // The NUL refusal above comes before the root check and holds for any caller; the account lookup
  // is reached only as root.
  if (::geteuid() != 0) GTEST_SKIP() << "the rest needs the right to switch user";
  auto unknown = LaunchAsUser(Program("/bin/true"),
                              {.username = "hx-no-such-user-42", .password = "pw", .domain = ""});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(hx::is(unknown.error(), hx::kNotFound)) << unknown.error().message();
}

TEST(LaunchAsUser, RunsTheProgramAsTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the right to switch user";
  struct passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  // The shell exits 0 only when it runs with nobody's uid.
  const std::string check = "test \"$(id -u)\" = " + std::to_string(nobody->pw_uid);
  auto ok = LaunchAsUser(Program("/bin/sh", {"-c", check}),
                         {.username = "nobody", .password = "pw", .domain = ""});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE((*ok)->Wait()) << "the child did not run as nobody";
  // The launch succeeds and only Wait() fails: status 3 is the program's own result, not a failed
  // start.
  auto fails = LaunchAsUser(Program("/bin/sh", {"-c", "exit 3"}),
                            {.username = "nobody", .password = "pw", .domain = ""});
  ASSERT_TRUE(fails);
  auto st = (*fails)->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 3");
}
TEST(LaunchAsUser, HonoursTheWorkingFolderAndTheEnvironment) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the right to switch user";
  if (::getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody";
  // The shell reads this as (A && B) || exit 5, so either mismatch ends with 5. The blank in the
  // value shows that an entry arrives whole.
  LaunchOptions o =
      Program("/bin/sh", {"-c", "test \"$(pwd)\" = / && test \"$HX_AS_USER\" = \"a b\" || exit 5"});
  o.working_folder = "/";
  o.env = {{"HX_AS_USER", "a b"}};
  auto child = LaunchAsUser(o, {.username = "nobody", .password = "pw", .domain = ""});
  HX_ASSERT_OK(child);
  HX_EXPECT_OK((*child)->Wait());
  EXPECT_EQ((*child)->ExitCode(), 0);
  // The child's chdir fails with ENOENT and reports it through the pipe, so the error comes from
  // LaunchAsUser itself and not from Wait().
  o.working_folder = "/nonexistent/hx-folder";
  EXPECT_THAT(LaunchAsUser(o, {.username = "nobody", .password = "pw", .domain = ""}),
              hx::testing::ErrorIs(hx::kNotFound));
}
#endif

// Built on both platforms. The options are checked before rights, account or log-on, so this needs
// neither root nor an account called nobody.
TEST(LaunchAsUser, RefusesStreamsItCannotGiveAndDetachedLaunches) {
  const UserCredentials nobody{.username = "nobody", .password = "pw", .domain = ""};
  // Even Fd(1) is refused: the check goes by the kind of stream, not by where it leads.
  for (const StdStream& s : {StdStream::Pipe(), StdStream::Null(), StdStream::Fd(1)}) {
    LaunchOptions o = Program("/bin/true");
    o.stdout_stream = s;
    EXPECT_THAT(LaunchAsUser(o, nobody), hx::testing::ErrorIs(hx::kInvalidArgument));
  }
  LaunchOptions err = Program("/bin/true");
  err.stderr_stream = StdStream::ToStdout();
  EXPECT_THAT(LaunchAsUser(err, nobody), hx::testing::ErrorIs(hx::kInvalidArgument));
  LaunchOptions detached = Program("/bin/true");
  detached.detached = true;
  EXPECT_THAT(LaunchAsUser(detached, nobody), hx::testing::ErrorIs(hx::kInvalidArgument));
}

}  // namespace
}  // namespace hx::os
