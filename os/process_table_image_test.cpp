// Tests that run the sleeper under image names and look for them in the process table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "os/process_launcher.h"
#include "os/process_table.h"
#include "os/testing/process_checks.h"
#include "os/testing/sleeper.h"
#include "os/testing/temp_dir.h"
#include "pkg/errors/testing.h"

namespace hx::os {
namespace {

namespace fs = std::filesystem;
using hx::os::testing::PlaceSleeper;
using hx::os::testing::TempDir;
using hx::os::testing::WaitForSleeperRun;
using ::testing::Contains;
using ::testing::Not;

// Takes a new snapshot on each call, so a caller sees the table as it is at that moment. A failed
// read returns an empty list, which would satisfy a Not(Contains(...)) check, so the failure is
// also recorded here and the test cannot pass on it.
std::vector<int> PidsOf(const std::string& image) {
  auto snapshot = DefaultProcessTable().Snapshot();
  std::vector<int> pids;
  if (!snapshot)
    ADD_FAILURE() << snapshot.error().message();
  else
    for (const auto& e : *snapshot)
      if (e.image_name == image) pids.push_back(e.pid);
  return pids;
}

TEST(ProcessTableImageTest, CopiesShowTheirImageNamesAndAreKilledById) {
  TempDir dir("hx-images");
  const std::string httpd = PlaceSleeper(dir.path(), "httpd.exe");
  const std::string maestro = PlaceSleeper(dir.path(), "maestro");
  auto a = DefaultProcessLauncher().Launch({.program = httpd, .args = {"-k", "runservice"}});
  auto b = DefaultProcessLauncher().Launch({.program = maestro, .args = {}});
  HX_ASSERT_OK(a);
  HX_ASSERT_OK(b);
  ASSERT_TRUE(WaitForSleeperRun(httpd, (*a)->Pid()));
  ASSERT_TRUE(WaitForSleeperRun(maestro, (*b)->Pid()));

  // Contains, not equality: the table covers the whole machine, where other processes may have the
  // same image name.
  EXPECT_THAT(PidsOf("httpd.exe"), Contains((*a)->Pid()));
  EXPECT_THAT(PidsOf("maestro"), Contains((*b)->Pid()));
  auto snapshot = DefaultProcessTable().Snapshot();
  HX_ASSERT_OK(snapshot);
  // The Windows name of the program finds it (the first such process, if several run).
  auto found = FindImage(*snapshot, "HX-NSS_Maestro.exe");
  ASSERT_TRUE(found.has_value());
  // FindImage returns the first match, which may be a maestro other than this test's, so the id is
  // checked against all of them and not against b's.
  EXPECT_THAT(PidsOf("maestro"), Contains(*found));
  EXPECT_FALSE(FindImage(*snapshot, "HTTPD.EXE").has_value());

  HX_ASSERT_OK(DefaultProcessTable().Kill((*a)->Pid()));
  // The table ended the process by id, but it is still this test's child: Wait collects it and
  // reports the signal.
  EXPECT_THAT((*a)->Wait(), hx::testing::ErrorText("signal: Killed"));
  EXPECT_THAT(PidsOf("httpd.exe"), Not(Contains((*a)->Pid())));
  HX_ASSERT_OK(DefaultProcessTable().Kill((*b)->Pid()));
  EXPECT_THAT((*b)->Wait(), hx::testing::ErrorText("signal: Killed"));
}

TEST(ProcessTableImageTest, AnEndedUnreapedCopyIsNotListed) {
  TempDir dir("hx-images");
  const std::string memcached = PlaceSleeper(dir.path(), "memcached.exe");
  hx::os::testing::WriteSleeperSettings(memcached, {.exit_code = 0});
  auto child = DefaultProcessLauncher().Launch({.program = memcached, .args = {}});
  HX_ASSERT_OK(child);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls for at most 10 seconds and does not call Wait yet, since that would reap the child and
  // leave no zombie to look for.
  while (!hx::os::testing::IsZombie((*child)->Pid()) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(hx::os::testing::IsZombie((*child)->Pid()));
  EXPECT_THAT(PidsOf("memcached.exe"), Not(Contains((*child)->Pid())));
  HX_EXPECT_OK((*child)->Wait());
}

TEST(ProcessTableImageTest, ADeletedProgramKeepsItsNameAndAScriptIsItsInterpreter) {
  TempDir dir("hx-images");
  const std::string soffice = PlaceSleeper(dir.path(), "soffice.bin");
  auto office = DefaultProcessLauncher().Launch({.program = soffice, .args = {}});
  HX_ASSERT_OK(office);
  ASSERT_TRUE(WaitForSleeperRun(soffice, (*office)->Pid()));
  // Only once the copy runs can its file go. Linux then shows the link /proc/<pid>/exe as
  // ".../soffice.bin (deleted)", and the lookup must still find "soffice.bin".
  fs::remove(soffice);
  EXPECT_THAT(PidsOf("soffice.bin"), Contains((*office)->Pid()));

  const std::string script = dir.Path("mqclient.sh");
  // The temporary stream closes at the end of this statement. Linux refuses to execute a file that
  // is still open for writing.
  std::ofstream(script) << "#!/bin/sh\necho ready\nread line\nexit 0\n";
  fs::permissions(script, fs::perms::owner_all);
  LaunchOptions options{.program = script, .args = {}};
  // The open pipe holds the script at its "read line", so it is still running during the lookups.
  options.stdin_stream = StdStream::Pipe();
  auto shell = DefaultProcessLauncher().Launch(options);
  HX_ASSERT_OK(shell);
  const int out = (*shell)->TakeStdout();
  char c = 0;
  // Once the line "ready" has arrived, the interpreter is known to be running the script. End of
  // file or a read error also ends the loop.
  while (::read(out, &c, 1) == 1 && c != '\n') {
  }
  ::close(out);
  // /bin/sh is often a symbolic link, and the table shows the resolved program: with a link to
  // dash, the name to look for is "dash".
  const std::string interpreter = fs::canonical("/bin/sh").filename().string();
  EXPECT_THAT(PidsOf(interpreter), Contains((*shell)->Pid()));
  EXPECT_THAT(PidsOf("mqclient.sh"), Not(Contains((*shell)->Pid())));
  ::close((*shell)->TakeStdin());  // the script reads its line's end and ends
  // "read" fails at end of input, but the script goes on to "exit 0", so Wait reports success.
  HX_EXPECT_OK((*shell)->Wait());
  (*office)->Kill();
  (void)(*office)->Wait();
}

}  // namespace
}  // namespace hx::os
