#include "panel/database_row.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "os/testing/temp_dir.h"
#include "panel/testing/row_harness.h"

namespace Nelvor::Sync {
namespace {

namespace fs = std::filesystem;
using hx::os::ServiceState;
using ::testing::ElementsAre;
using testing::RowState;
using namespace std::chrono_literals;

class DatabaseRowTest : public testing::RowHarness {
 protected:
  DatabaseRowTest() {
    SetInstallRoot(dir_.path());
    system_.working_folder = dir_.path();
    fs::create_directories(Bin() + "/data");
  }
  std::string Bin() const { return dir_.Path("mongodb/bin"); }
  std::string Conf() const { return Bin() + "/mongodb.conf"; }
  std::string Lock() const { return Bin() + "/data/mongod.lock"; }
  void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> FilesInBin() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Bin())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  hx::os::testing::TempDir dir_{"hx-panel-db"};
};

struct Case {
  const char* name;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
  bool registered;
  std::vector<int> running;  // mongod.exe ids
  void (*handler)();
  std::vector<int> killed;
  std::vector<std::string> boxes;
  int starts;
  bool lock_left;
  int launches;
};

class DatabaseEdgeTest : public DatabaseRowTest, public ::testing::WithParamInterface<Case> {};

TEST_P(DatabaseEdgeTest, ProcessesLockBoxesAndService) {
  const Case& c = GetParam();
  if (c.registered) Register("MongoDB", ServiceState::kRunning);
  for (int pid : c.running) processes_.Add(pid, "mongod.exe");
  WriteFile(Lock(), "4711");
  c.handler();
  EXPECT_EQ(processes_.Kills(), c.killed);
  EXPECT_EQ(BoxTexts(), c.boxes);
  EXPECT_EQ(services_.Starts("MongoDB"), c.starts);
  EXPECT_EQ(fs::exists(Lock()), c.lock_left);
  EXPECT_EQ(static_cast<int>(launcher_.Launches().size()), c.launches);
  EXPECT_EQ(system_.working_folder, dir_.path());
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, DatabaseEdgeTest,
    ::testing::Values(
        // The fake service reads stopped once its process is gone, so it is started again.
        Case{"StartWithARunningServiceEndsItsProcessFirst",
             true,
             {21},
             OnDatabaseStart,
             {21},
             {},
             0,
             false,
             0},
        Case{"StartWithoutServiceLaunchesAfterTheLockIsGone",
             false,
             {},
             OnDatabaseStart,
             {},
             {},
             0,
             false,
             1},
        Case{"StopWithoutServiceOrProcessDeletesTheLock",
             false,
             {},
             OnDatabaseStop,
             {},
             {},
             0,
             false,
             0},
        Case{"StartEndsOnlyOneOfTwo", false, {21, 22}, OnDatabaseStart, {21}, {}, 0, false, 1},
        Case{"StopEndsOnlyOneOfTwo", false, {21, 22}, OnDatabaseStop, {21}, {}, 0, false, 0},
        Case{"InstallEndsOnlyOneOfTwo",
             false,
             {21, 22},
             OnDatabaseInstall,
             {21},
             {"Failed to install Service"},
             0,
             false,
             1},
        Case{"StopWithAServiceOnlyStopsIt", true, {21}, OnDatabaseStop, {}, {}, 0, true, 0},
        Case{"InstallOnARegisteredService",
             true,
             {21},
             OnDatabaseInstall,
             {},
             {"Service already installed"},
             0,
             true,
             0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DatabaseRowTest, StartAsksTheManagerToStartAStoppedService) {
  Register("MongoDB");
  OnDatabaseStart();
  EXPECT_EQ(services_.Starts("MongoDB"), 1);
  services_.RefuseStart("MongoDB", hx::Error(hx::kPermissionDenied, "refused"));
  services_.SetState("MongoDB", ServiceState::kStopped);
  OnDatabaseStart();
  EXPECT_EQ(BoxTexts().back(),
            "Failed to Start MongoDB running as service, check db and log paths are absolute");
}

TEST_F(DatabaseRowTest, PlainStartRunsInTheDatabaseFolder) {
  OnDatabaseStart();
  const auto launches = launcher_.Launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].options.program, Bin() + "/mongod.exe");
  EXPECT_THAT(launches[0].options.args, ElementsAre("--config", "mongodb.conf"));
  EXPECT_TRUE(launches[0].options.working_folder.empty());
  EXPECT_EQ(rows_[RowKey::Database], (RowState{kWaiting, false, false}));
  EXPECT_THAT(screen_.Pauses(), ElementsAre(1500ms));
}

TEST_F(DatabaseRowTest, FailedKillAndLaunch) {
  processes_.Add(21, "mongod.exe");
  processes_.RefuseKill(21);
  WriteFile(Lock(), "21");
  launcher_.FailNextLaunch(hx::Error(hx::kNotFound, "no mongod.exe"));
  OnDatabaseStart();
  EXPECT_THAT(BoxTexts(), ElementsAre("Failed to Stop MongoDB", "Failed to Start MongoDB"));
  EXPECT_FALSE(fs::exists(Lock()));
}

TEST_F(DatabaseRowTest, InstallMakesTheShippedPathsAbsoluteBeforeTheProgramRuns) {
  WriteFile(Conf(),
            "dbpath=data\nlogpath=log\\mongodb.log\nstorage:\n  dbPath: data\nsystemLog:\n"
            "  path: log\\mongodb.log\n");
  OnDatabaseInstall();
  const std::string b = Bin();
  EXPECT_EQ(ReadFile(Conf()), "dbpath=" + b + "/data\nlogpath=" + b +
                                  "/log/mongodb.log\nstorage:\n  dbPath: " + b +
                                  "/data\nsystemLog:\n  path: " + b + "/log/mongodb.log\n");
  const auto launches = launcher_.Launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_THAT(launches[0].options.args, ElementsAre("--config", Conf(), "--install"));
  EXPECT_THAT(screen_.BusyTexts(), ElementsAre("Please wait, installing Service..."));
  // A second run finds nothing left to replace and writes the same text back.
  const std::string once = ReadFile(Conf());
  MakeDatabasePathsAbsolute();
  EXPECT_EQ(ReadFile(Conf()), once);
}

TEST_F(DatabaseRowTest, TheRewriteIsPurelyTextual) {
  WriteFile(Conf(), "dbpath=database\ndbpath=./data\nDBPATH=data\n");
  MakeDatabasePathsAbsolute();
  EXPECT_EQ(ReadFile(Conf()), "dbpath=" + Bin() + "/database\ndbpath=./data\nDBPATH=data\n");
}

TEST_F(DatabaseRowTest, InstallWithoutAConfigurationFileStillRunsTheProgram) {
  OnDatabaseInstall();
  EXPECT_EQ(launcher_.Launches().size(), 1u);
  EXPECT_THAT(BoxTexts(), ElementsAre("Failed to install Service"));
  EXPECT_FALSE(fs::exists(Conf()));
}

TEST_F(DatabaseRowTest, AFailedWriteLeavesTheConfigurationAsItWas) {
  const std::string original = "dbpath=data\n";
  WriteFile(Conf(), original);
  ::chmod(Conf().c_str(), 0640);
  // Files may not grow beyond 16 bytes while the rewrite runs: its write fails part-way.
  struct rlimit old_limit {};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &small);
  MakeDatabasePathsAbsolute();
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(ReadFile(Conf()), original);
  EXPECT_THAT(FilesInBin(), ElementsAre("data", "mongodb.conf"));
  // A write that succeeds keeps the file's mode.
  MakeDatabasePathsAbsolute();
  EXPECT_NE(ReadFile(Conf()), original);
  EXPECT_EQ(fs::status(Conf()).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(DatabaseRowTest, ConfigLinkOpensTheConfigurationFile) {
  OnDatabaseConfig();
  EXPECT_THAT(shell_.Edited(), ElementsAre(Conf()));
}

TEST_F(DatabaseRowTest, AStatusPassAtTheSafeYieldOverwritesTheWaitingText) {
  processes_.Add(21, "mongod.exe");
  std::vector<std::string> seen;
  screen_.on_event = [&] {
    rows_.RefreshStatus();
    seen.push_back(rows_[RowKey::Database].text);
  };
  OnDatabaseStart();
  // The first yield's pass still sees the process, the second one (after the kill) does not;
  // the launch that follows leaves the last pass's state in the row.
  EXPECT_THAT(seen, ElementsAre(kRunning, kNotRunning));
  EXPECT_EQ(rows_[RowKey::Database], (RowState{kNotRunning, true, false}));
}

}  // namespace
}  // namespace Nelvor::Sync
