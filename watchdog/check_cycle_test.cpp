// The check cycle and the restarts over the OS layer's fakes, with the API test server as the
// server and as the NTFS helper.
#include <Poco/Path.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "connector/testing/api_test_server.h"
#include "connector/testing/log_capture.h"
#include "os/testing/fake_process_launcher.h"
#include "os/testing/fake_process_table.h"
#include "os/testing/fake_service_registry.h"
#include "os/testing/fake_system_info.h"
#include "pkg/testenv/certs.h"
#include "watchdog/hx_worker.h"
#include "watchdog/process_helpers.h"

namespace Harbex {
namespace {

using hx::os::testing::FakeProcessLauncher;
using hx::os::testing::FakeProcessTable;
using hx::os::testing::FakeServiceRegistry;
using hx::os::testing::FakeSystemInfo;
using testing::ApiTestServer;
using testing::LogCapture;

constexpr char kStatusPath[] = "/core/getsystemstatus";

class CheckCycleTest : public ::testing::Test {
 protected:
  CheckCycleTest() : facilities_({&table_, &services_, &launcher_, &system_}) {
    status_.reply(kStatusPath, {.body = testing::StatusReply({"NELVOR_CLOUD"})});
    ntfs_.reply("/check", {.body = testing::NtfsCheckReply()});
    base_ = dir_.str();
  }

  HXWorker worker(const std::string& ooService = "", const std::string& ooScript = "") {
    return HXWorker(0, status_.url(), ooService, ooScript, base_,
                    WorkerOptions{.statusTimeout = std::chrono::seconds(5),
                                  .checkTimeout = std::chrono::seconds(5),
                                  .ntfsCheckUrl = ntfs_.url() + "/check"});
  }
  // The programs launched, as "<program> <args...>".
  std::vector<std::string> launched() const {
    std::vector<std::string> all;
    for (const auto& l : launcher_.Launches()) {
      std::string line = l.options.program;
      for (const auto& a : l.options.args) line += " " + a;
      all.push_back(line);
    }
    return all;
  }
  std::vector<std::string> restarts(const LogCapture& log) const {
    std::vector<std::string> found;
    for (const auto& t : log.texts()) {
      if (t.rfind("====> Restarting ", 0) == 0) found.push_back(t.substr(17));
    }
    return found;
  }

  hx::testenv::TestFolder dir_{"cycle"};
  std::string base_;
  FakeProcessTable table_;
  FakeServiceRegistry services_;
  FakeProcessLauncher launcher_;
  FakeSystemInfo system_;
  ScopedFacilities facilities_;
  ApiTestServer status_;
  ApiTestServer ntfs_;
};

TEST_F(CheckCycleTest, WebServerAndDatabaseDecisions) {
  const struct {
    std::string name;
    bool httpd, mongod;
    std::vector<std::string> os;  // the server's status records; {"-"}: no answer
    std::string error;            // the error line
    std::string summary;
    std::vector<std::string> restarts;
  } kCases[] = {
      {"healthy", true, true, {"NELVOR_CLOUD"}, "", "Found Apache: OK Mongo: OK", {}},
      {"other platform",
       true,
       true,
       {"WINDOWS"},
       "Failed CheckURL os = WINDOWS",
       "Found Apache: FAILED Mongo: FAILED",
       {"Mongo", "Apache"}},
      {"no OS field",
       true,
       true,
       {""},
       "Failed CheckURL missing OS ",
       "Found Apache: FAILED Mongo: FAILED",
       {"Mongo", "Apache"}},
      {"no record",
       true,
       true,
       {},
       "Failed CheckURL missing OS ",
       "Found Apache: FAILED Mongo: FAILED",
       {"Mongo", "Apache"}},
      {"server down",
       true,
       true,
       {"-"},
       "ServerStatus CheckURL Failed ",
       "Found Apache: FAILED Mongo: FAILED",
       {"Mongo", "Apache"}},
      {"no mongod", true, false, {"NELVOR_CLOUD"}, "", "Found Apache: OK Mongo: FAILED", {"Mongo"}},
      {"no httpd", false, true, {"NELVOR_CLOUD"}, "", "Found Apache: FAILED Mongo: OK", {"Apache"}},
      {"neither",
       false,
       false,
       {"NELVOR_CLOUD"},
       "",
       "Found Apache: FAILED Mongo: FAILED",
       {"Mongo", "Apache"}},
  };
  for (const auto& c : kCases) {
    FakeProcessTable table;
    if (c.httpd) table.Add(100, "httpd.exe");
    if (c.mongod) table.Add(200, "mongod.exe");
    ScopedFacilities swap({&table, &services_, &launcher_, &system_});
    ApiTestServer server;
    if (c.os != std::vector<std::string>{"-"}) {
      server.reply(kStatusPath, {.body = testing::StatusReply(c.os)});
    } else {
      server.reply(kStatusPath, {.status = 500, .body = "down"});
    }
    HXWorker w(0, server.url(), "", "", base_, {.statusTimeout = std::chrono::seconds(5)});
    LogCapture log;
    w.checkServices();
    EXPECT_TRUE(log.contains(c.summary + " NTFS: OK Open Office: N/A", Poco::Message::PRIO_TRACE))
        << c.name;
    if (!c.error.empty()) {
      EXPECT_TRUE(log.contains(c.error, Poco::Message::PRIO_ERROR)) << c.name;
    }
    EXPECT_EQ(restarts(log), c.restarts) << c.name;
    EXPECT_EQ(server.requests().size(), c.httpd && c.mongod ? 1u : 0u) << c.name;
    if (!server.requests().empty()) {
      EXPECT_EQ(server.requests()[0].header("User-Agent"), "HxWatchdog") << c.name;
      EXPECT_EQ(server.requests()[0].headers.count("Cookie"), 0u) << c.name;  // no session
    }
  }
}

TEST_F(CheckCycleTest, NtfsHelperDecisions) {
  table_.Add(100, "httpd.exe");
  table_.Add(200, "mongod.exe");
  const struct {
    std::string name;
    bool registered, running;
    int checkStatus;
    bool asked;
    std::string state;
  } kCases[] = {
      {"not installed", false, false, 200, false, "OK"},
      {"running, answers", true, true, 200, true, "OK"},
      {"running, 500", true, true, 500, true, "FAILED"},
      {"running, 404", true, true, 404, true, "FAILED"},
      {"stopped", true, false, 200, true, "FAILED"},
  };
  for (const auto& c : kCases) {
    FakeServiceRegistry services;
    if (c.registered) {
      ASSERT_TRUE(services.Create({.name = "hxntfs"}));
    }
    if (c.running) {
      ASSERT_TRUE(services.Start("hxntfs"));
    }
    ScopedFacilities swap({&table_, &services, &launcher_, &system_});
    ApiTestServer ntfs;
    ntfs.reply("/check", {.status = c.checkStatus, .body = testing::NtfsCheckReply()});
    HXWorker w(0, status_.url(), "", "", base_,
               {.checkTimeout = std::chrono::seconds(5), .ntfsCheckUrl = ntfs.url() + "/check"});
    LogCapture log;
    w.checkServices();
    EXPECT_TRUE(log.contains("Found Apache: OK Mongo: OK NTFS: " + c.state + " Open Office: N/A"))
        << c.name;
    auto asked = ntfs.requests();
    EXPECT_EQ(asked.size(), c.asked ? 1u : 0u) << c.name;
    if (c.asked) {
      EXPECT_EQ(asked[0].target, "/check") << c.name;
      EXPECT_EQ(asked[0].version, "HTTP/1.1") << c.name;
    }
    const bool restarted = c.state == "FAILED";
    EXPECT_EQ(restarts(log),
              restarted ? std::vector<std::string>{"NTFS"} : std::vector<std::string>{})
        << c.name;
    if (c.registered) {
      EXPECT_EQ(services.Starts("hxntfs"), c.running || restarted ? 1 : 0) << c.name;
    }
  }
}

TEST_F(CheckCycleTest, OfficeDecisions) {
  table_.Add(100, "httpd.exe");
  table_.Add(200, "mongod.exe");
  ASSERT_TRUE(services_.Create({.name = "office"}));
  const struct {
    std::string name, service, script, state;
  } kCases[] = {
      {"no service name", "", "/s.php", "N/A"},
      {"service not registered", "soffice", "/s.php", "N/A"},
      {"no script", "office", "", "N/A"},
      // soffice.bin does not run: the test fails without the script.
      {"tested", "office", "/s.php", "FAILED"},
  };
  for (const auto& c : kCases) {
    LogCapture log;
    HXWorker w = worker(c.service, c.script);
    w.checkServices();
    EXPECT_TRUE(log.contains("NTFS: OK Open Office: " + c.state)) << c.name;
    if (c.state == "FAILED") {
      EXPECT_TRUE(log.contains("soffice.bin not running, open office not running",
                               Poco::Message::PRIO_ERROR));
      EXPECT_EQ(restarts(log), std::vector<std::string>{"Open Office"});
    } else {
      EXPECT_TRUE(restarts(log).empty()) << c.name;
    }
  }
  EXPECT_TRUE(launched().empty());
}

// The platform's path separator, with which the worker joins the folders of the stack.
const std::string kSep(1, Poco::Path::separator());

TEST_F(CheckCycleTest, RestartApache) {
  const std::string bin = base_ + kSep + "apache" + kSep + "bin" + kSep;
  {
    LogCapture log;
    HXWorker w = worker();
    w.restartApache();  // no service: the web server is started directly
    EXPECT_THAT(launched(),
                ::testing::ElementsAre(bin + "pv.exe -f -k -q httpd*", bin + "httpd.exe"));
    EXPECT_EQ(system_.working_folder, base_);
    EXPECT_TRUE(log.texts().empty());
  }
  ASSERT_TRUE(services_.Create({.name = "Apache2.4"}));
  services_.RefuseStart("Apache2.4", hx::Error(hx::kIO, "no"));
  launcher_.FailNextLaunch(hx::Error(hx::kNotFound, "pv.exe"));
  LogCapture log;
  HXWorker w = worker();
  w.restartApache();  // with the service: never httpd.exe, even when its start fails
  // The failed launch of pv.exe is not recorded; httpd.exe was not launched again.
  EXPECT_THAT(launched(),
              ::testing::ElementsAre(bin + "pv.exe -f -k -q httpd*", bin + "httpd.exe"));
  EXPECT_THAT(log.texts(),
              ::testing::ElementsAre("Failed to stop Apache", "Failed to start Apache"));
  EXPECT_EQ(services_.Starts("Apache2.4"), 1);
}

TEST_F(CheckCycleTest, RestartMongo) {
  const std::string bin = base_ + kSep + "mongodb" + kSep + "bin";
  std::filesystem::create_directories(bin + kSep + "data");
  auto lockFile = [&] { return bin + kSep + "data" + kSep + "mongod.lock"; };
  std::ofstream(lockFile()) << "1";
  table_.Add(200, "mongod.exe");
  {
    LogCapture log;
    HXWorker w = worker();
    w.restartMongo();
    EXPECT_THAT(table_.Kills(), ::testing::ElementsAre(200));
    EXPECT_FALSE(std::filesystem::exists(lockFile()));
    EXPECT_THAT(launched(), ::testing::ElementsAre(bin + kSep + "mongod.exe --config mongodb.conf"));
    EXPECT_EQ(system_.working_folder, base_);
  }
  // As a service: the lock goes too, and a refused start is the service line.
  ASSERT_TRUE(services_.Create({.name = "MongoDB"}));
  services_.RefuseStart("MongoDB", hx::Error(hx::kIO, "no"));
  std::ofstream(lockFile()) << "1";
  table_.Add(201, "mongod.exe");
  table_.RefuseKill(201);
  LogCapture log;
  HXWorker w = worker();
  w.restartMongo();
  EXPECT_FALSE(std::filesystem::exists(lockFile()));
  EXPECT_EQ(launched().size(), 1u);
  EXPECT_THAT(
      log.texts(),
      ::testing::ElementsAre(
          "Failed to stop Mongo",
          "Failed to Start MongoDB running as service, check db and log paths are absolute"));
}

TEST_F(CheckCycleTest, RestartNtfsAndOffice) {
  LogCapture log;
  HXWorker w = worker("office", "/s.php");
  w.restartNTFS();  // not installed: nothing at all
  EXPECT_TRUE(log.texts().empty());
  table_.Add(300, "soffice.bin");
  w.restartOpenOffice();
  EXPECT_THAT(table_.Kills(), ::testing::ElementsAre(300));
  EXPECT_THAT(log.texts(), ::testing::ElementsAre(
                               "Failed to Start Open Office because service not found:  office"));

  ASSERT_TRUE(services_.Create({.name = "hxntfs"}));
  ASSERT_TRUE(services_.Create({.name = "office"}));
  ASSERT_TRUE(services_.Start("office"));
  log.clear();
  w.restartNTFS();
  w.restartOpenOffice();
  EXPECT_EQ(services_.Starts("hxntfs"), 1);
  EXPECT_EQ(services_.Stops("office"), 1);
  EXPECT_EQ(services_.Starts("office"), 2);
  EXPECT_TRUE(log.texts().empty());
}

TEST_F(CheckCycleTest, CheckNtfsFailures) {
  HXWorker w = worker();
  EXPECT_TRUE(w.checkNTFS());
  int port = 0;
  {
    ApiTestServer gone;
    port = gone.port();
  }
  {
    LogCapture log;
    HXWorker refused(0, "", "", "", base_,
                     {.ntfsCheckUrl = "http://127.0.0.1:" + std::to_string(port) + "/check"});
    EXPECT_FALSE(refused.checkNTFS());
    EXPECT_TRUE(log.contains("HXWorker::checkNTFSPoco Exception caught : Connection refused",
                             Poco::Message::PRIO_ERROR));
  }
  auto gate = std::make_shared<testing::Gate>();
  ApiTestServer slow;
  slow.reply("/check", {.body = "late", .hold = gate});
  LogCapture log;
  HXWorker late(
      0, "", "", "", base_,
      {.checkTimeout = std::chrono::milliseconds(200), .ntfsCheckUrl = slow.url() + "/check"});
  EXPECT_FALSE(late.checkNTFS());
  EXPECT_TRUE(log.contains("HXWorker::checkNTFSPoco Exception caught : Timeout",
                           Poco::Message::PRIO_ERROR));
  gate->release();
}

}  // namespace
}  // namespace Harbex
