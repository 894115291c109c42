/*
 * Checks the process table against real processes: the test program itself, children it forks, and
 * a copy of it started as another user. Snapshots and kills go through DefaultProcessTable, and
 * EntryOf picks a pid out of a snapshot. The tests that fork must reap their own child with
 * waitpid, and the point at which they do so matters, because an ended child keeps its pid until
 * then. FindImage is checked on a fixed list and needs no process.
 */
#include "os/process_table.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "os/process_launcher.h"
#include "os/testing/process_checks.h"
#include "os/testing/test_child.h"
#include "pkg/errors/testing.h"

namespace hx::os {
namespace {

namespace fs = std::filesystem;

// Returns a copy, so the entry stays valid after the snapshot is gone; an unlisted pid gives
// nullopt.
std::optional<ProcessEntry> EntryOf(const std::vector<ProcessEntry>& snapshot, int pid) {
  for (const auto& e : snapshot)
    if (e.pid == pid) return e;
  return std::nullopt;
}

TEST(ProcessTableTest, SnapshotListsRunningProcessesByImageName) {
  auto snapshot = DefaultProcessTable().Snapshot();
  HX_ASSERT_OK(snapshot);
  EXPECT_TRUE(std::is_sorted(snapshot->begin(), snapshot->end(),
                             [](const auto& a, const auto& b) { return a.pid < b.pid; }));
  auto self = EntryOf(*snapshot, ::getpid());
  ASSERT_TRUE(self.has_value());
  // The expected name comes from the running program's own link, so the test holds whatever the
  // binary is called.
  EXPECT_EQ(self->image_name, fs::read_symlink("/proc/self/exe").filename().string());
  for (const auto& e : *snapshot) EXPECT_FALSE(e.image_name.empty()) << e.pid;
}

// Run as an unprivileged user: what the table shows of, and allows on, process `pid`.
HX_TEST_CHILD_CASE(table_as_other_user) {
  const int pid = std::stoi(args.at(0));
  auto snapshot = DefaultProcessTable().Snapshot();
  // This text stays when the snapshot fails or does not list the pid, so the parent's comparison
  // shows which half went wrong.
  std::string name = "(none)";
  if (snapshot)
    for (const auto& e : *snapshot)
      if (e.pid == pid) name = e.image_name;
  // The pid is that of the test program waiting for this child, so a kill that was allowed would
  // end the whole test run.
  auto killed = DefaultProcessTable().Kill(pid);
  std::printf("name=%s kill=%s\n", name.c_str(),
              killed                                          ? "ok"
              : hx::is(killed.error(), hx::kPermissionDenied) ? "denied"
                                                              : "other");
  return 0;
}

TEST(ProcessTableTest, AnotherUsersProcessIsNamedByItsCommandLineAndCannotBeKilled) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the child as another user";
  // This test program, seen by a user who may not read its program file.
  auto options = hx::os::testing::AsNobody(
      hx::os::testing::ChildCaseOptions("table_as_other_user", {std::to_string(::getpid())}));
  auto child = DefaultProcessLauncher().Launch(options);
  HX_ASSERT_OK(child);
  // The output is read before the wait, since a child blocked on a full pipe would not exit.
  const std::string out = hx::os::testing::ReadAll((*child)->TakeStdout());
  HX_EXPECT_OK((*child)->Wait());
  // The first word of the command line is the program's path as it was started.
  EXPECT_EQ(out, "name=" + fs::path(options.args[3]).filename().string() + " kill=denied\n");
}

TEST(ProcessTableTest, ZombiesAreNotListedAndKillTellsItsErrorsApart) {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and buffered output that the child copied from the test program.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // The parent cannot know when the child has ended, so it polls; after ten seconds the assertion
  // below fails instead of the test hanging.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!hx::os::testing::IsZombie(child) && std::chrono::steady_clock::now() < end)
    std::this_thread::yield();
  ASSERT_TRUE(hx::os::testing::IsZombie(child));
  auto snapshot = DefaultProcessTable().Snapshot();
  HX_ASSERT_OK(snapshot);
  // The unreaped child still has its /proc folder, with state Z, and Snapshot drops it by that
  // letter.
  EXPECT_FALSE(EntryOf(*snapshot, child).has_value());
  HX_EXPECT_OK(DefaultProcessTable().Kill(child));  // a zombie has ended: nothing to refuse
  // Reaping frees the pid, which turns the success of the previous Kill into kNotFound for the
  // next one.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_THAT(DefaultProcessTable().Kill(child), hx::testing::ErrorIs(hx::kNotFound));
  // To kill(2), 0 means the caller's process group and -1 every process it may signal, so both
  // must be refused before the system call.
  EXPECT_THAT(DefaultProcessTable().Kill(0), hx::testing::ErrorIs(hx::kInvalidArgument));
  EXPECT_THAT(DefaultProcessTable().Kill(-1), hx::testing::ErrorIs(hx::kInvalidArgument));
}

TEST(ProcessTableTest, KillEndsARunningProcess) {
  const pid_t child = ::fork();
  if (child == 0) {
    // pause returns after a handled signal, hence the loop: the child leaves it only by being
    // killed.
    for (;;) ::pause();
  }
  ASSERT_GT(child, 0);
  HX_ASSERT_OK(DefaultProcessTable().Kill(child));
  int status = 0;
  // Waits until the signal has taken effect and collects the status that tells a kill from a
  // normal exit.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(ProcessTableTest, FindImageMapsTheSystemsWindowsNames) {
  // Expected pids follow from the name table: "HX-EventsApi.exe" becomes "messenger", pid 13,
  // while "HTTPD.EXE" is not in the table, keeps its case and so passes over pid 10 for pid 15.
  const std::vector<ProcessEntry> snapshot = {
      {10, "httpd.exe"}, {11, "maestro"}, {12, "httpd.exe"},
      {13, "messenger"}, {14, "hxsched"}, {15, "HTTPD.EXE"},
  };
  const struct {
    std::string name;
    std::optional<int> pid;
  } kCases[] = {
      {"httpd.exe", 10},  // the first of several
      {"HTTPD.EXE", 15},  // case counts
      {"Httpd.exe", std::nullopt}, {"HX-NSS_Maestro.exe", 11}, {"maestro", 11},
      {"HX-EventsApi.exe", 13},    {"hxsched.exe", 14},        {"mongod.exe", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(FindImage(snapshot, c.name), c.pid) << c.name;
}

}  // namespace
}  // namespace hx::os
