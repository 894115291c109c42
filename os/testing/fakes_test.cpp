// The fakes of the OS layer behave as their headers say.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "os/testing/fake_file_attributes.h"
#include "os/testing/fake_process_launcher.h"
#include "os/testing/fake_process_table.h"
#include "os/testing/fake_shell_opener.h"
#include "os/testing/fake_system_info.h"
#include "os/testing/test_child.h"
#include "pkg/errors/testing.h"

namespace hx::os::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Each round takes a new snapshot, because a kill that reports success need not have ended the
// process. The loop leaves only when FindImage finds no "httpd.exe", so a name shared by several
// pids is cleared one pid at a time.
TEST(FakeProcessTableTest, AKillLoopSearchesAgainUntilTheImageIsGone) {
  FakeProcessTable table;
  table.Add(40, "httpd.exe");
  table.Add(12, "httpd.exe");
  table.Add(30, "maestro");
  table.SurviveKill(12);
  int rounds = 0;
  for (;;) {
    auto snapshot = table.Snapshot();
    HX_ASSERT_OK(snapshot);
    auto pid = FindImage(*snapshot, "httpd.exe");
    if (!pid) break;
    HX_ASSERT_OK(table.Kill(*pid));
    // Three kills suffice here; the bound makes a process that never goes away fail the test
    // instead of hanging it.
    ASSERT_LT(++rounds, 10);
  }
  // Pid 12 was added after 40 but is found first, and appears twice because SurviveKill(12) lets
  // it outlast the first kill.
  EXPECT_THAT(table.Kills(), ElementsAre(12, 12, 40));
  EXPECT_TRUE(table.Running(30));
  auto snapshot = table.Snapshot();
  // The name searched for differs from the entry "maestro" in prefix, capitals and ".exe" ending,
  // and must still find pid 30.
  EXPECT_EQ(FindImage(*snapshot, "HX-NSS_Maestro.exe"), 30);
}

TEST(FakeProcessTableTest, ScriptsRefusedKillsAndFailedSnapshots) {
  FakeProcessTable table;
  table.Add(7, "mongod.exe");
  table.RefuseKill(7);
  // Three different errors: pid 7 exists but refuses, pid 8 is not in the table, and pid 0 is
  // rejected as an argument, since kill(2) would take it to mean the caller's whole process group.
  EXPECT_THAT(table.Kill(7), hx::testing::ErrorIs(hx::kPermissionDenied));
  EXPECT_THAT(table.Kill(8), hx::testing::ErrorIs(hx::kNotFound));
  EXPECT_THAT(table.Kill(0), hx::testing::ErrorIs(hx::kInvalidArgument));
  // The scripted error is used up by one snapshot. The next one succeeds and still lists pid 7, as
  // the refused kill removed nothing.
  table.FailNextSnapshot(hx::Error(hx::kIO, "opendir /proc: Input/output error"));
  EXPECT_THAT(table.Snapshot(), hx::testing::ErrorIs(hx::kIO));
  EXPECT_THAT(table.Snapshot(),
              hx::testing::IsOkAndHolds(ElementsAre(ProcessEntry{7, "mongod.exe"})));
}

TEST(FakeProcessLauncherTest, PlaysTheScriptedRunThroughRealPipes) {
  FakeProcessLauncher launcher;
  launcher.Script("hx-setup-cli",
                  {.stdout_text = "step 1\n", .stderr_text = "warn\n", .exit_code = 2});
  LaunchOptions options{.program = "hx-setup-cli", .args = {"install", "async"}};
  // With standard error sent to standard output, both scripted texts arrive through one pipe,
  // "step 1" before "warn", and TakeStderr() has no descriptor to give (-1).
  options.stderr_stream = StdStream::ToStdout();
  options.stdin_stream = StdStream::Pipe();
  auto child = launcher.Launch(options);
  HX_ASSERT_OK(child);
  EXPECT_EQ((*child)->String(), "hx-setup-cli install async");
  // The test owns the descriptor it takes. Closing it after the write gives the reading side its
  // end of file.
  const int in = (*child)->TakeStdin();
  ASSERT_EQ(::write(in, "y\n", 2), 2);
  ::close(in);
  EXPECT_EQ(ReadAll((*child)->TakeStdout()), "step 1\nwarn\n");
  EXPECT_EQ((*child)->TakeStderr(), -1);
  // Reading the output to its end does not settle the exit code; it stays empty until Wait() has
  // returned.
  EXPECT_EQ((*child)->ExitCode(), std::nullopt);
  // A non-zero exit is an error of Wait(), with the code in its text; ExitCode() then gives the
  // bare number.
  EXPECT_THAT((*child)->Wait(), hx::testing::ErrorText("exit status 2"));
  EXPECT_EQ((*child)->ExitCode(), 2);
  EXPECT_EQ(launcher.StdinText((*child)->Pid()), "y\n");
  ASSERT_EQ(launcher.Launches().size(), 1u);
  EXPECT_EQ(launcher.Launches()[0].options.args, (std::vector<std::string>{"install", "async"}));

  // Unscripted programs exit 0; killed ones report the signal; failures come as scripted.
  auto other = launcher.Launch({.program = "nssm.exe", .args = {}});
  HX_ASSERT_OK(other);
  (*other)->Kill();
  EXPECT_THAT((*other)->Wait(), hx::testing::ErrorText("signal: Killed"));
  EXPECT_THAT(launcher.Killed(), ElementsAre((*other)->Pid()));
  launcher.FailNextLaunch(hx::Error(hx::kNotFound, "exec: \"x\": not found"));
  EXPECT_THAT(launcher.Launch({.program = "x", .args = {}}), hx::testing::ErrorIs(hx::kNotFound));
}

TEST(FakeShellOpenerTest, RecordsWhatWasOpened) {
  FakeShellOpener opener;
  HX_ASSERT_OK(opener.Open("http://127.0.0.1/"));
  // The queued error goes to the next call and is then gone, so the text editor call succeeds and
  // "/srv/hx/htdocs" is missing from Opened().
  opener.FailNext(hx::Error(hx::kNotFound, "no desktop"));
  EXPECT_THAT(opener.Open("/srv/hx/htdocs"), hx::testing::ErrorIs(hx::kNotFound));
  HX_ASSERT_OK(opener.OpenInTextEditor("/srv/hx/apache/conf/httpd.conf"));
  EXPECT_THAT(opener.Opened(), ElementsAre("http://127.0.0.1/"));
  EXPECT_THAT(opener.Edited(), ElementsAre("/srv/hx/apache/conf/httpd.conf"));
}

TEST(FakeFileAttributesTest, AttributesAreTheEntrysOwn) {
  FakeFileAttributes attrs;
  attrs.Add("C:/data/notes.txt");
  // The last argument marks the entry as a link, which IsLink() reports below.
  attrs.Add("C:/data/link", false, true);
  EXPECT_EQ(attrs.IsHidden("C:/data/notes.txt"), false);
  HX_ASSERT_OK(attrs.SetHidden("C:/data/notes.txt", true));
  EXPECT_EQ(attrs.IsHidden("C:/data/notes.txt"), true);
  EXPECT_EQ(attrs.IsLink("C:/data/link"), true);
  EXPECT_THAT(attrs.IsHidden("C:/data/absent"), hx::testing::ErrorIs(hx::kNotFound));
  EXPECT_THAT(attrs.SetHidden("C:/data/absent", true), hx::testing::ErrorIs(hx::kNotFound));
  // Only the change that succeeded is listed; the attempt on the absent path leaves no entry.
  EXPECT_THAT(attrs.HiddenChanges(), ElementsAre(Pair("C:/data/notes.txt", true)));
}

TEST(FakeSystemInfoTest, AnswersWhatTheTestSet) {
  FakeSystemInfo info;
  info.locale_name = "de-DE";
  // Two ways to make an answer missing: erasing a special folder from the map and emptying a name
  // field. Both give kNotFound below.
  info.special_folders.erase(kVideosFolder);
  info.computer_name.clear();
  EXPECT_EQ(info.DefaultLocaleName(), "de-DE");
  // Derived, not set: ProgramFolder() cuts "/opt/hx/bin/program" at its last slash, so it follows
  // any change to program_file.
  EXPECT_EQ(info.ProgramFolder(), "/opt/hx/bin");
  EXPECT_EQ(info.DocumentsFolder(), "/home/tester/Documents");
  EXPECT_THAT(info.SpecialFolder(kVideosFolder), hx::testing::ErrorIs(hx::kNotFound));
  EXPECT_THAT(info.ComputerName(), hx::testing::ErrorIs(hx::kNotFound));
  HX_ASSERT_OK(info.SetWorkingFolder("/srv/hx"));
  EXPECT_EQ(info.WorkingFolder(), "/srv/hx");
  info.FlushStdin();
  EXPECT_EQ(info.stdin_flushes, 1);
}

}  // namespace
}  // namespace hx::os::testing
