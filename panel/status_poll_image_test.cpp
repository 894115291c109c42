// The status pass and the kill helper on the machine's own process table: the sleeper runs under
// the image names the panel looks for, and the panel sees the processes whose programs lie in
// the fixture's install root.
#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <thread>

#include "os/service_registry.h"
#include "os/testing/processes_under.h"
#include "os/testing/sleeper.h"
#include "panel/install_root.h"
#include "panel/panel_system.h"
#include "panel/status_poll.h"
#include "panel/testing/fixture_root.h"
#include "panel/toolkit.h"

namespace Nelvor::Sync {
namespace {

class Rows final : public StatusRows {
 public:
  std::map<RowKey, std::string> texts;
  std::map<RowKey, std::pair<bool, bool>> buttons;
  void SetStatusText(RowKey row, const std::string& text) override { texts[row] = text; }
  void EnableStart(RowKey row, bool enable) override { buttons[row].first = enable; }
  void EnableStop(RowKey row, bool enable) override { buttons[row].second = enable; }
};

TEST(StatusPollImageTest, ProcessesOutsideTheirServicesAndTheKillHelper) {
  testing::FixtureRoot root;
  hx::os::testing::ProcessesUnder processes(root.Root());
  ScopedPanelSystem scope({nullptr, &processes, nullptr, nullptr, nullptr, nullptr});
  const std::string httpd = hx::os::testing::PlaceSleeper(root.Root(), "httpd.exe");
  const std::string sched = hx::os::testing::PlaceSleeper(root.Root(), "hxsched");
  auto& services = hx::os::DefaultServiceRegistry();
  // The web server's service is registered but stopped; its program runs by itself.
  ASSERT_TRUE(services.Create(
      {.name = "Apache2.4", .display_name = "Apache", .command_line = "\"" + httpd + "\""}));
  pid_t pids[2] = {0, 0};
  int i = 0;
  for (const std::string& program : {httpd, sched}) {
    ProcessHandle handle = LaunchProcess("\"" + program + "\"", {}, nullptr, nullptr, nullptr, "");
    pids[i++] = handle.Id();
    ASSERT_TRUE(hx::os::testing::WaitForSleeperRun(program, handle.Id()));
  }

  Rows rows;
  RunStatusPass(rows);
  EXPECT_EQ(rows.texts[RowKey::Webserver], "Running");
  EXPECT_EQ(rows.buttons[RowKey::Webserver], std::make_pair(false, true));
  // hxsched.exe runs, but its service is not registered: the row shows the service only.
  EXPECT_EQ(rows.texts[RowKey::CronTask], "Not Found");

  int found = 0;
  ASSERT_TRUE(FindProcessByName("httpd.exe", found));
  EXPECT_EQ(found, pids[0]);
  EXPECT_FALSE(FindProcessByName("HTTPD.EXE", found));
  int sched_pid = 0;
  ASSERT_TRUE(FindProcessByName("hxsched.exe", sched_pid));
  EXPECT_EQ(sched_pid, pids[1]);
  KillProcessById(pids[0]);
  KillProcessById(pids[1]);
  for (int n = 0; n < 400 && FindProcessByName("httpd.exe", found); ++n)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(FindProcessByName("httpd.exe", found));
  // Once reaped, the id is gone.
  for (int n = 0; n < 400 && ::kill(pids[0], 0) == 0; ++n)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_THROW(KillProcessById(pids[0]), Poco::NotFoundException);
  RunStatusPass(rows);
  EXPECT_EQ(rows.texts[RowKey::Webserver], "Not Running");
  hx::os::testing::EndSleepers(httpd);
  hx::os::testing::EndSleepers(sched);
}

}  // namespace
}  // namespace Nelvor::Sync
