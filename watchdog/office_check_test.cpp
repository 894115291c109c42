// The office test runs the real PHP CLI on test scripts of ours.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "connector/testing/log_capture.h"
#include "os/testing/fake_process_table.h"
#include "pkg/testenv/certs.h"
#include "watchdog/hx_worker.h"
#include "watchdog/process_helpers.h"
#include "watchdog/testing/stand_ins.h"

namespace Harbex {
namespace {

using hx::os::testing::FakeProcessTable;
using testing::LogCapture;

class OfficeCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "php");
    testing::writeProgram(dir_.path() / "php" / "php.exe", testing::kPhpScript);
    table_.Add(4242, "soffice.bin");
  }
  // A script printing `output` (or doing `code`), in a folder whose name holds a blank.
  std::string script(const std::string& code) {
    std::filesystem::create_directories(dir_.path() / "office check");
    const auto path = dir_.path() / "office check" / "check.php";
    std::ofstream(path) << "<?php\n" << code << "\n";
    return path.string();
  }
  bool check(const std::string& scriptPath,
             std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    HXWorker w(0, "", "office", scriptPath, dir_.str(), {.officeScriptLimit = limit});
    return w.checkOpenOffice();
  }

  hx::testenv::TestFolder dir_{"office"};
  FakeProcessTable table_;
  ScopedFacilities facilities_{{.processes = &table_}};
};

TEST_F(OfficeCheckTest, OutputDecides) {
  const struct {
    std::string code;
    bool want;
    std::string output;
  } kCases[] = {
      {"echo 'OK';", true, "OK"},
      {"echo 'NOT OK, converter down';", true, "NOT OK, converter down"},
      {"echo 'ok';", false, "ok"},
      {"", false, ""},
      {"echo 'O'; exit(3);", false, "O"},
  };
  for (const auto& c : kCases) {
    LogCapture log;
    EXPECT_EQ(check(script(c.code)), c.want) << c.code;
    EXPECT_EQ(log.count("Output from OO Check: " + c.output), 1) << c.code;
  }
}

TEST_F(OfficeCheckTest, AHungScriptIsEndedAtTheLimit) {
  LogCapture log;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(check(script("echo 'OK'; flush(); sleep(60);"), std::chrono::milliseconds(500)));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
  EXPECT_EQ(log.count("Failed to start OO Check Script"), 1);
  EXPECT_FALSE(log.contains("Output from OO Check"));
}

TEST_F(OfficeCheckTest, MissingInterpreterOrOffice) {
  std::filesystem::remove(dir_.path() / "php" / "php.exe");
  {
    LogCapture log;
    EXPECT_FALSE(check(script("echo 'OK';")));
    EXPECT_EQ(log.count("Failed to start OO Check Script"), 1);
  }
  table_.Remove(4242);
  LogCapture log;
  EXPECT_FALSE(check(script("echo 'OK';")));
  EXPECT_EQ(log.count("soffice.bin not running, open office not running"), 1);
}

}  // namespace
}  // namespace Harbex
