// The user manager's application-root and disk operations through its queue on the real
// dispatcher: the size walk, the backup copy and its status, the statistics, the mobile backup
// settings, and the full-disk report that suspends the application plug-ins (real fixture
// libraries).
#include <Poco/Exception.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/data/activity.h"
#include "platform/data/activity_manager.h"
#include "platform/data/config_manager.h"
#include "platform/data/profile_manager.h"
#include "platform/misc/settings.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/plugin/plugin_manager.h"
#include "platform/plugin/testing/unload_all.h"
#include "platform/system/testing_user_manager.h"
#include "platform/util/http.h"

namespace Nelvor::System {
namespace {

namespace fs = std::filesystem;
using hx::testing::LogCapture;
using testing::makeRequest;
using testing::setQuery;
using Request = UserManager::Request;

const fs::path kFixtures = HX_PLUGIN_FIXTURES;

std::string envelope(const std::string& type, int result, const std::string& message = "") {
  return Util::HTTP::getXMLResult(type, result, message);
}

void writeFile(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// The application root of these tests: a tree of its own, so that its size is the test's.
class UserManagerDiskTest : public testing::UserManagerFixture {
 protected:
  void SetUp() override {
    UserManagerFixture::SetUp();
    tree_ = dir_.path() / "tree";
    fs::create_directories(tree_);
    Nelvor::Settings()->getConfig()->init(tree_.string());
  }
  void TearDown() override {
    hx::testing::unloadAllPlugins();
    UserManagerFixture::TearDown();
  }

  std::string call(const std::string& operation, const char* query = nullptr, int source = 70,
                   int role = 100) {
    Request request = makeRequest(operation, source, role, "t");
    if (query) setQuery(request, query);
    return exchange({request}, 1)["t"];
  }

  fs::path tree_;
};

TEST_F(UserManagerDiskTest, FolderSizeSkipsHiddenAndFailingEntries) {
  writeFile(tree_ / "a.bin", 1000);
  writeFile(tree_ / "sub" / "b.bin", 200);
  writeFile(tree_ / "sub" / "deeper" / "c.bin", 30);
  writeFile(tree_ / ".hidden.bin", 4000);        // a hidden file
  writeFile(tree_ / ".cache" / "d.bin", 50000);  // everything under a hidden folder
  writeFile(tree_ / "sub" / ".e.bin", 600000);   // hidden anywhere
  fs::create_directory_symlink(tree_ / "missing", tree_ / "dangling");  // fails to be read
  UserManager um;
  um.computeFolderSize(tree_.string());
  um.computeFolderSize((tree_ / "sub").string());  // adds to the same total
  ASSERT_TRUE(um.startup(Nelvor::Dispatcher()));
  logIn(um);

  // The operation starts from zero each time.
  const std::string expected =
      "<profilesize><profiledata><size>1230</size><readablesize>1 KB</readablesize>"
      "</profiledata></profilesize>";
  EXPECT_EQ(call("getapprootsize"), expected);
  EXPECT_EQ(call("getapprootsize"), expected);
  writeFile(tree_ / "sub" / "f.bin", 3 * 1024 * 1024);
  EXPECT_EQ(call("getapprootsize"),
            "<profilesize><profiledata><size>3146958</size><readablesize>3.00 MB</readablesize>"
            "</profiledata></profilesize>");
  um.getProfileManager()->logoutProfile();
  EXPECT_TRUE(um.shutdown());

  // A top folder that cannot be listed raises.
  EXPECT_THROW(um.computeFolderSize((tree_ / "absent").string()), Poco::FileNotFoundException);
}

TEST_F(UserManagerDiskTest, GateRefusesEveryRequestHandler) {
  UserManager um;
  ASSERT_TRUE(um.startup(Nelvor::Dispatcher()));
  LogCapture root("");
  for (const char* operation : {"getapprootsize", "startapprootbackup", "getapprootbackupstatus",
                                "resetstats", "setmmbackup"}) {
    SCOPED_TRACE(operation);
    EXPECT_EQ(call(operation, "foldername=/tmp", 70, 100),
              envelope("Profile Unavailable", 0, "No Profile Available for Operation"));
    EXPECT_EQ(call(operation, nullptr, 69, 100), envelope("AuthenticationFailed", 0, "Bad Source"));
  }
  EXPECT_TRUE(um.shutdown());
}

// Keeps the copy's writer waiting at a FIFO until released, so that the test sees a backup run.
class FifoGate {
 public:
  explicit FifoGate(const fs::path& path) : path_(path) {
    fs::create_directories(path.parent_path());
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
  }
  // Opens the reading side, which lets the writer through, and drains it.
  void release() {
    if (released_) return;
    released_ = true;
    int fd = open(path_.c_str(), O_RDONLY);
    if (fd < 0) return;
    char buffer[4096];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
    close(fd);
  }
  ~FifoGate() { release(); }

 private:
  fs::path path_;
  bool released_ = false;
};

TEST_F(UserManagerDiskTest, BackupCopiesTheRootOneAtATime) {
  writeFile(tree_ / "profiles" / "ann.txt", 10);
  writeFile(tree_ / "logs" / "nelvor.log", 20);
  const fs::path target = dir_.path() / "backup";
  fs::create_directories(target);
  const fs::path file = dir_.path() / "plain.txt";
  writeFile(file, 3);
  UserManager um;
  ASSERT_TRUE(um.startup(Nelvor::Dispatcher()));
  logIn(um);

  EXPECT_EQ(call("getapprootbackupstatus"), envelope("profilebackupstatus", 0));
  LogCapture log("UserManager");
  const std::vector<std::string> refused = {
      "",                                                 // no field
      "foldername=" + file.string(),                      // a file
      "foldername=" + (dir_.path() / "absent").string(),  // nothing there
  };
  for (const std::string& query : refused) {
    SCOPED_TRACE(query);
    EXPECT_EQ(call("startapprootbackup", query.c_str()), envelope("startprofilebackup", 0));
    EXPECT_EQ(call("getapprootbackupstatus"), envelope("profilebackupstatus", 0));
  }
  EXPECT_EQ(log.Count("Exception in Nelvor::System::UserManager::onStartAppRootBackup"), 1);

  // The copy goes into the destination under the root's own name; it waits at the FIFO.
  FifoGate gate(target / "tree" / "profiles" / "ann.txt");
  const std::string query = "foldername=" + target.string();
  EXPECT_EQ(call("startapprootbackup", query.c_str()), envelope("startprofilebackup", 1));
  EXPECT_EQ(call("getapprootbackupstatus"), envelope("profilebackupstatus", 1));
  EXPECT_EQ(call("startapprootbackup", query.c_str()), envelope("startprofilebackup", 0));
  EXPECT_EQ(call("getapprootbackupstatus"), envelope("profilebackupstatus", 1));
  gate.release();

  auto waitForEnd = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (call("getapprootbackupstatus") != envelope("profilebackupstatus", 0)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  // The copy cannot finish a file on the FIFO, so it ends there.
  waitForEnd();

  // A finished backup makes way for the next one.
  fs::remove_all(target / "tree");
  EXPECT_EQ(call("startapprootbackup", query.c_str()), envelope("startprofilebackup", 1));
  waitForEnd();
  EXPECT_EQ(fs::file_size(target / "tree" / "profiles" / "ann.txt"), 10u);
  EXPECT_EQ(fs::file_size(target / "tree" / "logs" / "nelvor.log"), 20u);
  um.getProfileManager()->logoutProfile();
  EXPECT_TRUE(um.shutdown());
}

TEST_F(UserManagerDiskTest, ResetStatsAndMobileBackupSettings) {
  makeProfile("ann", key_);
  withProfileDb("ann", key_, [](Misc::ConfigDb& db) {
    db.setConfigValue("PROFILE", "TOTALUPTIMEMINS", "77");
    db.setConfigValue("PROFILE", "TOTALFILESSERVED", "5");
    db.setConfigValue("PROFILE", "TOTALFILESSERVEDSIZE", "900");
  });
  UserManager um;
  ASSERT_TRUE(um.startup(Nelvor::Dispatcher()));
  std::string message;
  ASSERT_TRUE(um.getProfileManager()->loginProfile("ann", key_, root_, false, message)) << message;
  Data::ProfileManager* profiles = um.getProfileManager();
  ASSERT_EQ(profiles->getFilesServed(), 5u);

  EXPECT_EQ(call("resetstats"), envelope("resetstats", 1));
  EXPECT_EQ(profiles->getFilesServed(), 0u);
  EXPECT_EQ(profiles->getFilesServedSize(), 0u);
  EXPECT_EQ(profiles->getTotalUptime(), 0u);
  Data::ConfigManager* config = um.getConfigManager();
  for (const char* name : {"TOTALUPTIMEMINS", "TOTALFILESSERVED", "TOTALFILESSERVEDSIZE"}) {
    EXPECT_EQ(config->getConfigValue("PROFILE", name, ""), "0") << name;
  }

  struct Case {
    const char* query;
    const char* mediaSync;  // the row afterwards
    const char* path;
  };
  const std::vector<Case> cases = {
      {"mmstatus=1", "1", "unset"},
      {"mmstatus=2", "0", "unset"},
      {"mmstatus=1", "1", "unset"},
      {"mmstatus=yes", "0", "unset"},
      {"mmstatus=1x", "1", "unset"},  // leading digits
      {"mmstatus=0", "0", "unset"},
      {"mmstatus=1", "1", "unset"},
      {"mmstorelocation=D%3A%5CPhone%20%26%20Tablet", "1", "D:\\Phone & Tablet"},
      {"mmstatus=0&mmstorelocation=E%3A%5C", "0", "E:\\"},
      {"", "0", "E:\\"},  // neither field: nothing changes, still result 1
  };
  LogCapture log("UserManager");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(call("setmmbackup", c.query), envelope("setmmbackup", 1));
    EXPECT_EQ(config->getConfigValue("PROFILE", "MediaSync", "unset"), c.mediaSync);
    EXPECT_EQ(config->getConfigValue("PROFILE", "MediaSyncStorePath", "unset"), c.path);
  }
  EXPECT_TRUE(
      log.Contains("Nelvor::System::UserManager::onSetMMBackupSetting Mobile Backup Value = 2"));
  EXPECT_TRUE(log.Contains(
      "Nelvor::System::UserManager::onSetMMBackupSetting Mobile storage location =E:\\"));
  profiles->logoutProfile();
  EXPECT_TRUE(um.shutdown());
}

class UserManagerDiskFullTest : public UserManagerDiskTest {
 protected:
  // Loads and starts the fixture library as the application plug-in "plugins\<name>\<name>.dll".
  std::string loadPlugin(const std::string& name, const std::string& fixture) {
    const fs::path folder = dir_.path() / "plugins" / name;
    fs::create_directories(folder);
    fs::copy_file(kFixtures / fixture, folder / (name + ".dll"));
    const std::string path = "plugins\\" + name + "\\" + name + ".dll";
    std::string error;
    Plugin::PluginManager* plugins = Nelvor::PluginManager();
    EXPECT_TRUE(plugins->loadPlugin(path, "plugins\\" + name + "\\", {}, error)) << error;
    plugins->initPlugin(path);
    EXPECT_TRUE(plugins->startPlugin(path));
    return path;
  }

  // A full-disk report as the host posts it.
  static Request diskFull(int source, int role) {
    Request report = makeRequest("PLUG_DISKFULL", source, role, "full");
    (*report)["PLUGADMIN"]["INTERNALDISKAVAILABLE"] = Data::VariantField("100");
    (*report)["PLUGADMIN"]["INTERNALDISKUSED"] = Data::VariantField("99");
    return report;
  }


  bool suspended(const std::string& name) {
    return fs::exists(dir_.path() / "plugins" / name / ".suspendplugin");
  }
};

TEST_F(UserManagerDiskFullTest, ApplicationPluginsAreStoppedUnloadedAndSuspended) {
  UserManager um;
  ASSERT_TRUE(um.startup(Nelvor::Dispatcher()));
  const std::string two = loadPlugin("two", "two_services.dll");
  // Its services throw from their shutdown; the stop is still reported done.
  const std::string throwing = loadPlugin("throwing", "throwing.dll");
  Plugin::PluginManager* plugins = Nelvor::PluginManager();
  LogCapture log("UserManager");

  // Without a profile nothing happens, and a report from the web interface is refused.
  EXPECT_TRUE(exchange({diskFull(100, 100)}, 0).empty());
  EXPECT_TRUE(log.Lines().empty());
  logIn(um);
  EXPECT_TRUE(exchange({diskFull(70, 100), diskFull(100, 30)}, 0).empty());
  EXPECT_EQ(log.Count("USM: Authentication Failed for OnPlugDiskFull"), 2);
  EXPECT_TRUE(plugins->isPluginLoaded(two));
  EXPECT_TRUE(plugins->isPluginLoaded(throwing));
  EXPECT_EQ(activities(um), std::vector<std::string>{"2/8 ann logged in"});

  EXPECT_TRUE(exchange({diskFull(100, 100)}, 0).empty());
  EXPECT_TRUE(log.Contains("---------DISK FULL: 99/100: Disabling Nelvor Plugins ----------- "));
  for (const auto& [name, path] : {std::pair{"two", two}, std::pair{"throwing", throwing}}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(plugins->isPluginLoaded(path));
    EXPECT_TRUE(suspended(name));
    EXPECT_TRUE(log.Contains("Stopped plugin: " + path));
    EXPECT_TRUE(log.Contains("Suspended plugin: " + path));
  }
  EXPECT_EQ(activities(um), (std::vector<std::string>{"2/8 ann logged in",
                                                      "3/1 Disk Full, Disabling Nelvor Apps"}));

  // Nothing left to disable: the line, and no second record.
  EXPECT_TRUE(exchange({diskFull(100, 100)}, 0).empty());
  EXPECT_EQ(log.Count("---------DISK FULL: 99/100: Disabling Nelvor Plugins ----------- "), 2);
  EXPECT_EQ(activities(um).size(), 2u);
  um.getProfileManager()->logoutProfile();
  EXPECT_TRUE(um.shutdown());
}

}  // namespace
}  // namespace Nelvor::System
