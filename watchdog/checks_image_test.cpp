// Restarts over real stand-ins: sleeper copies under the stack's image names, the machine's
// process table as far as it lists programs below the test's folder (another test's or another
// checkout's copies of the same names stay out of sight), the machine's launcher, and an empty
// state folder (no services registered).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "connector/testing/api_test_server.h"
#include "connector/testing/client_tls.h"
#include "connector/testing/log_capture.h"
#include "os/testing/process_checks.h"
#include "os/testing/processes_under.h"
#include "os/testing/sleeper.h"
#include "os/testing/temp_state_folder.h"
#include "pkg/testenv/certs.h"
#include "watchdog/hx_worker.h"
#include "watchdog/process_helpers.h"
#include "watchdog/testing/stand_ins.h"

namespace Harbex {
namespace {

namespace fs = std::filesystem;
using hx::os::testing::EndSleepers;
using hx::os::testing::PlaceSleeper;
using hx::os::testing::SleeperRun;
using hx::os::testing::SleeperRuns;
using hx::os::testing::WaitForSleeperRun;

class StandInRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = dir_.str();
    fs::create_directories(dir_.path() / "apache/bin");
    fs::create_directories(dir_.path() / "mongodb/bin/data");
    httpd_ = PlaceSleeper((dir_.path() / "apache/bin").string(), "httpd.exe");
    mongod_ = PlaceSleeper((dir_.path() / "mongodb/bin").string(), "mongod.exe");
    testing::writeProgram(dir_.path() / "apache/bin/pv.exe", testing::kProcessToolScript);
  }
  void TearDown() override {
    fs::current_path(cwd_);
    EndSleepers(httpd_);
    EndSleepers(mongod_);
  }
  // The runs of a copy that still run.
  static std::vector<SleeperRun> live(const std::string& copy) {
    std::vector<SleeperRun> runs;
    for (const auto& run : SleeperRuns(copy)) {
      if (hx::os::testing::IsRunning(run.pid)) runs.push_back(run);
    }
    return runs;
  }
  static bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  hx::os::testing::TempStateFolder state_;
  hx::testenv::TestFolder dir_{"standins"};
  hx::os::testing::ProcessesUnder processes_{dir_.str()};
  ScopedFacilities facilities_{{.processes = &processes_}};
  fs::path cwd_ = fs::current_path();
  std::string base_, httpd_, mongod_;
};

TEST_F(StandInRestartTest, ApacheIsStoppedByTheToolAndStartedAgain) {
  const int old = launchProcess(httpd_, {}).id();
  ASSERT_TRUE(WaitForSleeperRun(httpd_, old));
  HXWorker w(0, "", "", "", base_);
  w.restartApache();
  ASSERT_TRUE(waitFor([&] {
    auto runs = live(httpd_);
    return runs.size() == 1 && runs[0].pid != old;
  }));
  EXPECT_TRUE(live(httpd_)[0].args.empty());
  EXPECT_EQ(fs::current_path(), fs::path(base_));
}

TEST_F(StandInRestartTest, MongoIsKilledUnlockedAndStartedInItsFolder) {
  std::ofstream(dir_.path() / "mongodb/bin/data/mongod.lock") << "1";
  const int old = launchProcess(mongod_, {}).id();
  ASSERT_TRUE(WaitForSleeperRun(mongod_, old));
  unsigned long found = 0;
  ASSERT_TRUE(findProcess("mongod.exe", found));
  EXPECT_EQ(found, static_cast<unsigned long>(old));
  HXWorker w(0, "", "", "", base_);
  w.restartMongo();
  EXPECT_FALSE(fs::exists(dir_.path() / "mongodb/bin/data/mongod.lock"));
  ASSERT_TRUE(waitFor([&] {
    auto runs = live(mongod_);
    return runs.size() == 1 && runs[0].pid != old;
  }));
  const SleeperRun run = live(mongod_)[0];
  EXPECT_EQ(run.args, (std::vector<std::string>{"--config", "mongodb.conf"}));
  EXPECT_EQ(fs::path(run.working_folder), dir_.path() / "mongodb/bin");
  EXPECT_EQ(fs::current_path(), fs::path(base_));
}

TEST_F(StandInRestartTest, ACycleWithNeitherRunningStartsBoth) {
  testing::LogCapture log;
  HXWorker w(0, "http://127.0.0.1:1", "", "", base_);
  w.checkServices();
  EXPECT_TRUE(log.contains("Found Apache: FAILED Mongo: FAILED NTFS: OK Open Office: N/A"));
  ASSERT_TRUE(waitFor([&] { return live(httpd_).size() == 1 && live(mongod_).size() == 1; }));
  const int httpd = live(httpd_)[0].pid, mongod = live(mongod_)[0].pid;
  // Both run now, so the next cycle asks the server (which does not answer here) and restarts
  // both again.
  log.clear();
  w.checkServices();
  EXPECT_TRUE(log.contains("ServerStatus CheckURL Failed "));
  EXPECT_TRUE(waitFor([&] {
    auto h = live(httpd_), m = live(mongod_);
    return h.size() == 1 && m.size() == 1 && h[0].pid != httpd && m[0].pid != mongod;
  }));
}

}  // namespace
}  // namespace Harbex
