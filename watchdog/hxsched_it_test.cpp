// End to end: the built hxsched watches a stand-in server stack in a temporary tree. httpd.exe,
// mongod.exe and soffice.bin are copies of the sleeper, the services "Apache2.4", "MongoDB",
// "hxntfs" (the real NTFS helper on its port 42742) and an office service are registered in the
// test's state folder, php.exe runs the PHP CLI on an office test script, and the server's API is
// the API test server.
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "connector/testing/api_test_server.h"
#include "connector/testing/client_tls.h"
#include "os/process_table.h"
#include "os/service_registry.h"
#include "os/testing/process_checks.h"
#include "os/testing/sleeper.h"
#include "os/testing/temp_state_folder.h"
#include "os/windows_command_line.h"
#include "watchdog/testing/program_folder.h"
#include "watchdog/testing/stand_ins.h"

namespace Harbex {
namespace {

namespace fs = std::filesystem;
using hx::os::ServiceState;
using hx::os::testing::EndSleepers;
using hx::os::testing::PlaceSleeper;
using hx::os::testing::SleeperRuns;

class HxschedEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path base = prog_.root() / "xampp";
    base_ = base.string();
    for (const char* d : {"apache/bin", "mongodb/bin/data", "php", "office", "ntfs"}) {
      fs::create_directories(base / d);
    }
    httpd_ = PlaceSleeper((base / "apache/bin").string(), "httpd.exe");
    mongod_ = PlaceSleeper((base / "mongodb/bin").string(), "mongod.exe");
    soffice_ = PlaceSleeper((base / "office").string(), "soffice.bin");
    testing::writeProgram(base / "apache/bin/pv.exe", testing::kProcessToolScript);
    testing::writeProgram(base / "php/php.exe", testing::kPhpScript);
    std::ofstream(base / "mongodb/bin/mongodb.conf") << "storage: data\n";
    std::ofstream(base / "mongodb/bin/data/mongod.lock") << "1";
    std::ofstream(base / "office/check.php") << "<?php echo 'OK';\n";

    // The NTFS helper, in a folder of its own with its TLS files.
    ntfs_ = (base / "ntfs/hxntfs").string();
    fs::copy_file(HX_NTFS_PROGRAM, ntfs_);
    auto tls = testing::ClientTls::Make(base / "ntfs");
    ASSERT_TRUE(tls) << tls.error();

    status_.reply("/core/getsystemstatus", {.body = testing::StatusReply({"NELVOR_CLOUD"})});

    auto& services = hx::os::DefaultServiceRegistry();
    auto line = [](const std::string& program, std::vector<std::string> args = {}) {
      return hx::os::WindowsCommandLine(program, args);
    };
    const std::vector<hx::os::ServiceConfig> configs = {
        {.name = "Apache2.4", .command_line = line(httpd_)},
        {.name = "MongoDB", .command_line = line(mongod_, {"--config", "mongodb.conf"})},
        {.name = "hxntfs", .command_line = line(ntfs_)},
        {.name = "hxoffice", .command_line = line(soffice_)},
    };
    for (const auto& config : configs) {
      ASSERT_TRUE(services.Create(config)) << config.name;
      ASSERT_TRUE(services.Start(config.name)) << config.name;
    }
    ASSERT_TRUE(waitUntil([&] { return serviceRuns("hxntfs") && ntfsAnswers(); }));

    prog_.writeIni("[settings]\nfrequency = 1\nserverurl = " + status_.url() +
                   "\nooservicename = hxoffice\nooscriptpath = " + base_ +
                   "/office/check.php\nbasedir = " + base_ + "\n");
  }

  void TearDown() override {
    if (prog_.running()) prog_.end(SIGKILL);
    auto& services = hx::os::DefaultServiceRegistry();
    for (const char* name : {"Apache2.4", "MongoDB", "hxntfs", "hxoffice"}) {
      (void)services.Stop(name);
    }
    waitUntil([&] {
      for (const char* name : {"Apache2.4", "MongoDB", "hxntfs", "hxoffice"}) {
        auto state = services.State(name);
        if (state && *state != ServiceState::kStopped) return false;
      }
      return true;
    });
    for (const auto& copy : {httpd_, mongod_, soffice_}) {
      if (!copy.empty()) EndSleepers(copy);
    }
  }

  static bool waitUntil(const std::function<bool()>& done,
                        std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  static bool serviceRuns(const std::string& name) {
    auto state = hx::os::DefaultServiceRegistry().State(name);
    return state && *state == ServiceState::kRunning;
  }
  static bool ntfsAnswers() {
    try {
      Poco::Net::StreamSocket probe(Poco::Net::SocketAddress("127.0.0.1", 42742));
      return true;
    } catch (const Poco::Exception&) {
      return false;
    }
  }
  // The pid of the NTFS helper that runs our copy (other tests may run theirs), or 0.
  int ourNtfsHelper() const {
    auto table = hx::os::DefaultProcessTable().Snapshot();
    if (!table) return 0;
    for (const auto& entry : *table) {
      std::error_code ec;
      const auto exe = fs::read_symlink("/proc/" + std::to_string(entry.pid) + "/exe", ec);
      if (!ec && exe == fs::path(ntfs_)) return entry.pid;
    }
    return 0;
  }
  // The pids of the stand-in's runs that still run.
  static std::vector<int> liveRuns(const std::string& copy) {
    std::vector<int> pids;
    for (const auto& run : SleeperRuns(copy)) {
      if (hx::os::testing::IsRunning(run.pid)) pids.push_back(run.pid);
    }
    return pids;
  }
  std::size_t count(const std::string& part) const {
    const std::string log = prog_.log();
    std::size_t n = 0;
    for (auto at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
    return n;
  }

  hx::os::testing::TempStateFolder state_;
  testing::ProgramFolder prog_;
  testing::ApiTestServer status_;
  std::string base_, httpd_, mongod_, soffice_, ntfs_;
};

TEST_F(HxschedEndToEndTest, WatchesRestartsAndStops) {
  prog_.start();
  ASSERT_TRUE(prog_.waitForLog("Found Apache: OK Mongo: OK NTFS: OK Open Office: OK"))
      << prog_.log();
  const std::string log = prog_.log();
  for (const char* line :
       {"***********KQTWEX LOG STARTUP **********", "settings.frequency = 1 seconds ",
        "settings.ooservicename = hxoffice", "Output from OO Check: OK"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_NE(log.find("settings.serverurl = " + status_.url()), std::string::npos);
  EXPECT_FALSE(status_.requests().empty());

  // The database stand-in ends: a later cycle restarts the service "MongoDB".
  const auto mongods = liveRuns(mongod_);
  ASSERT_EQ(mongods.size(), 1u);
  const std::size_t mongoRestarts = count("====> Restarting Mongo");
  ::kill(mongods[0], SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return count("====> Restarting Mongo") > mongoRestarts; }))
      << prog_.log();
  ASSERT_TRUE(waitUntil([&] {
    auto now = liveRuns(mongod_);
    return serviceRuns("MongoDB") && now.size() == 1 && now[0] != mongods[0];
  }));
  EXPECT_FALSE(fs::exists(base_ + "/mongodb/bin/data/mongod.lock"));

  // The NTFS helper ends: a later cycle restarts the service "hxntfs".
  const int ntfsPid = ourNtfsHelper();
  ASSERT_GT(ntfsPid, 0);
  const std::size_t ntfsRestarts = count("====> Restarting NTFS");
  ::kill(ntfsPid, SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return count("====> Restarting NTFS") > ntfsRestarts; }))
      << prog_.log();
  ASSERT_TRUE(waitUntil([&] { return serviceRuns("hxntfs") && ntfsAnswers(); }));
  const std::size_t healthy = count("Found Apache: OK Mongo: OK NTFS: OK Open Office: OK");
  ASSERT_TRUE(waitUntil(
      [&] { return count("Found Apache: OK Mongo: OK NTFS: OK Open Office: OK") > healthy; }));

  EXPECT_EQ(prog_.end(SIGTERM), 0);
  const std::string end = prog_.log();
  EXPECT_NE(end.find("-- HxWatchdog Exiting..."), std::string::npos);
  EXPECT_NE(end.find("HXWorker Thread exited"), std::string::npos);
  EXPECT_EQ(count("====> Restarting Apache"), 0u) << end;
}

// Slow callers of the NTFS helper make the watchdog restart nothing: 200 connections that send
// a header line every two seconds, for longer than the helper's request deadline and over
// several check cycles, leave its /check answered and the helper running as it was.
TEST_F(HxschedEndToEndTest, SlowCallersOfTheNtfsHelperCauseNoRestart) {
  prog_.start();
  const std::string healthyLine = "Found Apache: OK Mongo: OK NTFS: OK Open Office: OK";
  ASSERT_TRUE(prog_.waitForLog(healthyLine)) << prog_.log();
  const int ntfsPid = ourNtfsHelper();
  ASSERT_GT(ntfsPid, 0);
  const std::size_t healthyBefore = count(healthyLine);
  std::vector<Poco::Net::StreamSocket> slow;
  for (int i = 0; i < 200; ++i) {
    slow.emplace_back(Poco::Net::SocketAddress("127.0.0.1", 42742));
    const std::string line = "GET /check?path=/slow" + std::to_string(i) + " HTTP/1.1\r\n";
    slow.back().sendBytes(line.data(), static_cast<int>(line.size()));
  }
  for (int round = 0; round < 10; ++round) {
    for (auto& socket : slow) {
      try {
        const std::string line = "X-Slow-" + std::to_string(round) + ": waiting\r\n";
        socket.sendBytes(line.data(), static_cast<int>(line.size()));
      } catch (const Poco::Exception&) {
        // closed by the helper at its deadline
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the slow callers' pace
  }
  EXPECT_GE(count(healthyLine), healthyBefore + 3) << prog_.log();
  EXPECT_EQ(count("====> Restarting NTFS"), 0u) << prog_.log();
  EXPECT_EQ(ourNtfsHelper(), ntfsPid);
  EXPECT_EQ(prog_.end(SIGTERM), 0);
}

}  // namespace
}  // namespace Harbex
