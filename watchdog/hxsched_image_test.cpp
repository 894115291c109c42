// The built program, without servers: options, settings, log, start-up failures, stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "watchdog/testing/program_folder.h"

namespace Harbex {
namespace {

namespace fs = std::filesystem;
using testing::ProgramFolder;

TEST(HxschedTest, HelpPrintsAndEndsWithoutLogOrTls) {
  ProgramFolder prog(false);
  prog.start({"--help"});
  EXPECT_EQ(prog.end(), 0);
  EXPECT_NE(prog.out().find("usage: hxsched OPTIONS"), std::string::npos) << prog.out();
  EXPECT_NE(prog.out().find("Harbex WatchDog Service"), std::string::npos);
  EXPECT_NE(prog.out().find("-h, --help"), std::string::npos);
  EXPECT_NE(prog.out().find("display help information on command line arguments"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(prog.logPath()));
}

TEST(HxschedTest, WithoutTlsFilesItEndsWith70) {
  ProgramFolder prog(false);
  prog.start();
  EXPECT_EQ(prog.end(), 70);
  EXPECT_NE(prog.err().find("clientca.pem"), std::string::npos) << prog.err();
  // The log and the settings came first, in the program's own folder.
  const std::string log = prog.log();
  EXPECT_NE(log.find("] T: ***********KQTWEX LOG STARTUP **********\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Startup HXWorker Thread"), std::string::npos);
}

TEST(HxschedTest, DefaultsBannerAndStop) {
  ProgramFolder prog;
  prog.start();
  ASSERT_TRUE(prog.waitForLog("Startup HXWorker Thread")) << prog.log();
  EXPECT_EQ(prog.end(SIGTERM), 0);
  const std::string log = prog.log();
  for (const char* line :
       {"T: ***********KQTWEX LOG STARTUP **********", "T: HXWATCHDOG VERSION: 20.2.0.5095",
        "I: Running on OS : ", "I: Running on OS Version : ", "I: Running on OS Arch : ",
        "I: Built on : ", "I: Host Name : ", "T: settings.frequency = 60 seconds \n",
        "T: settings.serverurl = http://127.0.0.1\n", "T: settings.ooservicename = \n",
        "T: settings.ooscriptpath = \n", "T: settings.basedir = c:\\xampp\n",
        "D: Startup HXWorker Thread", "D: Shutdown HXWorker Thread", "T: -- HxWatchdog Exiting...",
        "D: HXWorker Thread exited"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // The first line: date, time with milliseconds, thread, priority.
  const std::string first = log.substr(0, log.find('\n'));
  EXPECT_EQ(
      first.size(),
      std::string("12-18-26 03:49:56:986 [0] T: ***********KQTWEX LOG STARTUP **********").size())
      << first;
  EXPECT_EQ(log.find("Found Apache"), std::string::npos);
}

TEST(HxschedTest, SettingsAreReadInOrderUntilOneFails) {
  const struct {
    std::string ini;
    std::vector<std::string> lines;
  } kCases[] = {
      {"[settings]\nfrequency = 5\nserverurl = https://srv:8443\nooservicename = office\n"
       "ooscriptpath = /a b/check.php\nbasedir = /srv/xampp\nclientkeypassphrase = pAsS-99\n",
       {"settings.frequency = 5 seconds \n", "settings.serverurl = https://srv:8443\n",
        "settings.ooservicename = office\n", "settings.ooscriptpath = /a b/check.php\n",
        "settings.basedir = /srv/xampp\n"}},
      {"[settings]\nfrequency = often\nserverurl = https://srv:8443\n",
       {"settings.frequency = 60 seconds \n", "settings.serverurl = http://127.0.0.1\n"}},
  };
  for (const auto& c : kCases) {
    ProgramFolder prog;
    prog.writeIni(c.ini);
    prog.start();
    ASSERT_TRUE(prog.waitForLog("Startup HXWorker Thread")) << prog.log();
    EXPECT_EQ(prog.end(SIGTERM), 0);
    const std::string log = prog.log();
    for (const auto& line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << line << log;
    EXPECT_EQ(log.find("pAsS-99"), std::string::npos) << "the pass phrase is never logged";
  }
}

TEST(HxschedTest, AReadOnlyLogStaysEmptyAndTheRunGoesOn) {
  ProgramFolder prog;
  // No cycle within the test: a cycle looks at the machine's processes.
  prog.writeIni("[settings]\nfrequency = 600\nserverurl = http://127.0.0.1:1\n");
  std::ofstream(prog.logPath()).close();
  fs::permissions(prog.logPath(), fs::perms(0444));
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(prog.logPath().c_str(), 65534, 65534), 0);
  }
  prog.start({}, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(prog.running());
  EXPECT_EQ(prog.end(SIGTERM), 0);
  EXPECT_EQ(fs::file_size(prog.logPath()), 0u);
}

}  // namespace
}  // namespace Harbex
