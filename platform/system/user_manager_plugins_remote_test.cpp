// The user manager's plug-in folders: what loadPlugins does to each kind of plug-in folder, the
// log-in hook that loads the application folder before the profile's, and the log-out hook that
// stops and unloads the application plug-ins. The fixture plug-ins are real libraries; update
// checks go to a loopback update server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/testing/report_file.h"
#include "platform/data/activity.h"
#include "platform/data/activity_manager.h"
#include "platform/data/config_manager.h"
#include "platform/data/profile_manager.h"
#include "platform/misc/singletons.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/patch/testing/update_server.h"
#include "platform/patch/update_manager.h"
#include "platform/plugin/manifest.h"
#include "platform/plugin/plugin_manager.h"
#include "platform/plugin/testing/actions.h"
#include "platform/plugin/testing/signing_keys.h"
#include "platform/plugin/testing/unload_all.h"
#include "platform/system/testing/user_manager_plugin_fixture.h"
#include "platform/system/testing_user_manager.h"
#include "platform/system/user_manager.h"

namespace Nelvor::System {
namespace {

namespace fs = std::filesystem;
using hx::testing::LogCapture;
using Request = UserManager::Request;

const fs::path kFixtures = HX_PLUGIN_FIXTURES;

class UserManagerPluginsTest : public testing::PluginFolderFixture {};

TEST_F(UserManagerPluginsTest, EachPluginFolderIsHandledByItsState) {
  const fs::path good = appPlugin("good", "two_services.dll");
  const fs::path partly =
      appPlugin("partly", "two_services.dll", true, {".installinprogress", ".suspendplugin"});
  const fs::path resting = appPlugin("resting", "two_services.dll", true, {".suspendplugin"});
  const fs::path bare = appPlugin("bare", "two_services.dll", false);
  const fs::path foreign = appPlugin("foreign", "two_services.dll", true, {}, "SunOS");
  const fs::path loadFails = appPlugin("loadfails", "mismatch.dll");
  const fs::path initFails = appPlugin("initfails", "throwing.dll");
  const fs::path startFails = appPlugin("startfails", "start_fails.dll");
  const fs::path script = appPlugin("script", "");
  const fs::path other = plugin(dir_.path() / "plugins", "other", "two_services.dll", "lib.dll");
  const fs::path dotted = appPlugin(".dotted", "two_services.dll");
  std::ofstream(dir_.path() / "plugins" / "readme.txt") << "not a plug-in";

  UserManager um;
  LogCapture root("");
  um.loadPlugins("plugins\\", false);

  EXPECT_TRUE(loaded("plugins\\good\\good.dll"));
  EXPECT_FALSE(suspended(good));
  EXPECT_TRUE(loaded("plugins\\.dotted\\.dotted.dll"));

  // Partly installed: deleted, although it was also suspended.
  EXPECT_FALSE(fs::exists(partly));
  EXPECT_TRUE(root.Contains("Patcher: Plugin plugins\\partly is partly installed, deleting"));

  // Not loaded and left as they were.
  EXPECT_FALSE(loaded("plugins\\resting\\resting.dll"));
  EXPECT_TRUE(root.Contains("Plugin plugins\\resting is suspended. Ignoring!"));
  EXPECT_FALSE(loaded("plugins\\bare\\bare.dll"));
  EXPECT_FALSE(suspended(bare));
  EXPECT_TRUE(root.Contains(
      "Plugin plugins\\bare is missing a manifest or has bad manifest data. Ignoring"));
  EXPECT_FALSE(loaded("plugins\\foreign\\foreign.dll"));
  EXPECT_FALSE(suspended(foreign));
  EXPECT_TRUE(
      root.Contains("Plugin Manifest plugins\\foreign doesn't meet system requirements. Ignoring"));

  // Only plug-ins past the manifest and requirement tests are checked for updates, suspended
  // ones included.
  for (const char* checked : {"good", "resting", "loadfails", "script", ".dotted"}) {
    EXPECT_EQ(server_.count("/" + std::string(checked) + "/manifest.xml"), 1) << checked;
  }
  for (const char* unchecked : {"partly", "bare", "foreign"}) {
    EXPECT_EQ(server_.count("/" + std::string(unchecked) + "/manifest.xml"), 0) << unchecked;
  }

  // Failing to come up: suspended, and unloaded when it had been loaded.
  for (const auto& [folder, line] : std::vector<std::pair<fs::path, std::string>>{
           {loadFails, "Failed to load plugin..Suspending: plugins\\loadfails\\loadfails.dll"},
           {initFails, "Failed to init plugin..Suspending: plugins\\initfails\\initfails.dll"},
           {startFails,
            "Failed to start plugin..Suspending: plugins\\startfails\\startfails.dll"}}) {
    EXPECT_TRUE(suspended(folder)) << folder;
    EXPECT_TRUE(root.Contains(line)) << line;
  }
  for (const char* path : {"plugins\\loadfails\\loadfails.dll", "plugins\\initfails\\initfails.dll",
                           "plugins\\startfails\\startfails.dll"}) {
    EXPECT_FALSE(loaded(path)) << path;
  }

  // Without its own library a folder is a script plug-in, registered with a trailing backslash.
  EXPECT_TRUE(loaded("plugins\\script\\"));
  EXPECT_TRUE(root.Contains("Loading as ScriptPlugin plugins\\script\\"));
  EXPECT_TRUE(loaded("plugins\\other\\"));
  EXPECT_FALSE(suspended(script));
  EXPECT_FALSE(suspended(other));

  // Every entry gets its closing line; a plain file only that.
  for (const char* name : {"good", "partly", "resting", "bare", "foreign", "loadfails", "initfails",
                           "startfails", "script", "other", ".dotted", "readme.txt"}) {
    const std::string p = std::string("plugins\\") + name;
    const long opened = indexOf(root, "------------- Patcher: Processing Plugin : " + p);
    const long closed = indexOf(root, "------------- Patcher: Completed Processing Plugin : " + p);
    ASSERT_GE(closed, 0) << p;
    if (std::string(name) == "readme.txt") {
      EXPECT_EQ(opened, -1);
    } else {
      EXPECT_GE(opened, 0) << p;
      EXPECT_LT(opened, closed) << p;
    }
  }
}

// A plug-in still registered from an earlier log-in (the log-out keeps plug-ins of other types,
// and an application plug-in that fails to unload stays) is left running, not suspended.
TEST_F(UserManagerPluginsTest, APluginAlreadyRegisteredIsLeftRunning) {
  const fs::path good = appPlugin("good", "two_services.dll");
  const fs::path script = appPlugin("script", "");
  UserManager um;
  um.loadPlugins("plugins\\", false);
  ASSERT_TRUE(loaded("plugins\\good\\good.dll"));
  ASSERT_TRUE(loaded("plugins\\script\\"));

  LogCapture root("");
  um.loadPlugins("plugins\\", false);
  EXPECT_TRUE(loaded("plugins\\good\\good.dll"));
  EXPECT_TRUE(loaded("plugins\\script\\"));
  EXPECT_FALSE(suspended(good));
  EXPECT_FALSE(suspended(script));
  EXPECT_TRUE(
      root.Contains("Plugin plugins\\good\\good.dll is already loaded. Leaving it running"));
  EXPECT_FALSE(root.Contains("Failed to load plugin..Suspending: plugins\\good\\good.dll"));
}

// The log-out unloads only application plug-ins: at the next log-in the others are still
// registered under their paths and keep running, unsuspended, while the application plug-ins
// are loaded again.
TEST_F(UserManagerPluginsTest, PluginsKeptOverALogoutRunOnAfterTheNextLogin) {
  const fs::path app = appPlugin("app", "two_services.dll");
  const fs::path system = plugin(dir_.path() / "plugins", "system", "no_exports.dll", "system.dll");
  UserManager um;
  logIn(um);
  Data::ProfileManager* pm = um.getProfileManager();
  ASSERT_TRUE(loaded("plugins\\app\\app.dll"));
  ASSERT_TRUE(loaded("plugins\\system\\system.dll"));
  pm->logoutProfile();
  ASSERT_FALSE(loaded("plugins\\app\\app.dll"));
  ASSERT_TRUE(loaded("plugins\\system\\system.dll"));

  LogCapture root("");
  std::string message;
  ASSERT_TRUE(pm->loginProfile("ann", key_, root_, false, message)) << message;
  EXPECT_TRUE(loaded("plugins\\system\\system.dll"));
  EXPECT_FALSE(suspended(system));
  EXPECT_TRUE(
      root.Contains("Plugin plugins\\system\\system.dll is already loaded. Leaving it running"));
  EXPECT_TRUE(loaded("plugins\\app\\app.dll"));
  EXPECT_FALSE(suspended(app));
  pm->logoutProfile();

  // The next start of the application loads both again.
  hx::testing::unloadAllPlugins();
  ASSERT_TRUE(pm->loginProfile("ann", key_, root_, false, message)) << message;
  EXPECT_TRUE(loaded("plugins\\system\\system.dll"));
  EXPECT_TRUE(loaded("plugins\\app\\app.dll"));
  pm->logoutProfile();
}

TEST_F(UserManagerPluginsTest, MissingFoldersLoadNothing) {
  UserManager um;
  LogCapture root("");
  um.loadPlugins("plugins\\", false);
  um.loadPlugins("", false);
  std::ofstream(dir_.path() / "plugins") << "a file, not a folder";
  um.loadPlugins("plugins\\", false);
  EXPECT_TRUE(root.Lines().empty());
}

TEST_F(UserManagerPluginsTest, LoginLoadsTheApplicationFolderFirstAndLogoutUnloadsItsPlugins) {
  appPlugin("app", "two_services.dll");
  appPlugin("appscript", "");
  // A plug-in that is no application plug-in: it stays loaded over a log-out.
  plugin(dir_.path() / "plugins", "system", "no_exports.dll", "system.dll");
  makeProfile("ann", key_);
  plugin(profileDir("ann") / "plugins", "own", "two_services.dll", "own.dll");

  UserManager um;
  Data::ProfileManager* pm = um.getProfileManager();
  LogCapture root("");
  LogCapture log("UserManager");
  std::string message;
  ASSERT_TRUE(pm->loginProfile("ann", key_, root_, false, message)) << message;
  // The news refresh runs too (no feed set up here).
  EXPECT_TRUE(log.Contains("Nelvor RSS News URL Missing. Skipping Nelvor News Update!"));

  const std::string profilePlugins = pm->getProfileRootDir() + "\\plugins\\";
  EXPECT_EQ(pm->getProfilePluginsDir(), profilePlugins);
  const std::string own = profilePlugins + "own\\own.dll";
  EXPECT_TRUE(loaded("plugins\\app\\app.dll"));
  EXPECT_TRUE(loaded("plugins\\appscript\\"));
  EXPECT_TRUE(loaded("plugins\\system\\system.dll"));
  EXPECT_TRUE(loaded(own));
  const long app = indexOf(root, "------------- Patcher: Processing Plugin : plugins\\app");
  const long mine =
      indexOf(root, "------------- Patcher: Processing Plugin : " + profilePlugins + "own");
  ASSERT_GE(app, 0);
  ASSERT_GE(mine, 0);
  EXPECT_LT(app, mine);

  pm->logoutProfile();
  EXPECT_FALSE(loaded("plugins\\app\\app.dll"));
  EXPECT_FALSE(loaded("plugins\\appscript\\"));
  EXPECT_FALSE(loaded(own));
  EXPECT_TRUE(loaded("plugins\\system\\system.dll"));

  // While the application exits, the log-out stops its plug-ins and leaves them registered.
  ASSERT_TRUE(pm->loginProfile("ann", key_, root_, false, message)) << message;
  ASSERT_TRUE(loaded("plugins\\app\\app.dll"));
  const fs::path events = dir_.path() / "events.txt";
  ::setenv("HX_PLUGIN_EVENTS", events.c_str(), 1);
  Nelvor::ApplicationExiting(true);
  pm->logoutProfile();
  ::unsetenv("HX_PLUGIN_EVENTS");
  EXPECT_TRUE(loaded("plugins\\app\\app.dll"));
  EXPECT_TRUE(loaded(own));
  // Their services were shut down, not destroyed.
  const std::string recorded = hx::testing::fileText(events);
  EXPECT_NE(recorded.find("A shutdown"), std::string::npos) << recorded;
  EXPECT_EQ(recorded.find("destroy"), std::string::npos) << recorded;
}

// A folder of files to publish as a package.
fs::path packageSource(const fs::path& folder, const std::map<std::string, std::string>& files) {
  fs::create_directories(folder);
  for (const auto& [name, text] : files) std::ofstream(folder / name, std::ios::binary) << text;
  return folder;
}

TEST_F(UserManagerPluginsTest, LoginForcesTheCoreCheckWhenAPluginHasAnUpdate) {
  // The core of the working folder at 1.0, a newer one on the server; its last check is recent.
  const fs::path core1 = packageSource(dir_.path() / "src" / "core1", {{"core.dll", "core 1"}});
  server_.publish("core/", core1, hx::testing::localMeta("core"), "1.0.0.0");
  hx::testing::installCopy(core1, server_.root() / "core", dir_.path());
  server_.publish("core/", packageSource(dir_.path() / "src" / "core2", {{"core.dll", "core 2"}}),
                  hx::testing::localMeta("core"), "2.0.0.0");
  std::ofstream(dir_.path() / ".lastchecked") << "...\n";
  // A plug-in at 1.0 with 2.0 on the server.
  const fs::path app1 = packageSource(dir_.path() / "src" / "app1", {{"data.txt", "1"}});
  fs::copy_file(kFixtures / "two_services.dll", app1 / "app.dll");
  server_.publish("app/", app1, hx::testing::localMeta("app"), "1.0.0.0");
  hx::testing::installCopy(app1, server_.root() / "app", dir_.path() / "plugins" / "app");
  server_.publish("app/", app1, hx::testing::localMeta("app"), "2.0.0.0");

  UserManager um;
  um.init("");
  ASSERT_TRUE(um.startup(Nelvor::Dispatcher()));
  logIn(um);
  Patch::UpdateManager* updates = um.getUpdateManager();
  EXPECT_TRUE(loaded("plugins\\app\\app.dll"));  // checked, not patched
  EXPECT_EQ(server_.count("/app/manifest.xml"), 1);
  EXPECT_TRUE(updates->pluginsNeedUpdate);
  EXPECT_EQ(server_.count("/core/manifest.xml"), 1);  // forced past the recent check
  EXPECT_TRUE(updates->coreNeedsUpdate);
  EXPECT_EQ(um.getConfigManager()->getConfigValue("PROFILE", "NeedAppUpdate", "none"), "0");
  EXPECT_EQ(hx::testing::fileText(dir_.path() / "core.dll"), "core 1");

  // The daily check walks the plug-ins again; the core update is known already.
  Request tick = testing::makeRequest("TIMER", 100, 100, "timer");
  (*tick)["TimerService"]["Tag"] = Data::VariantField("USM_UPDATECHECKTIMER");
  exchange({tick}, 0);
  EXPECT_EQ(server_.count("/app/manifest.xml"), 2);
  EXPECT_TRUE(updates->pluginsNeedUpdate);
  EXPECT_EQ(server_.count("/core/manifest.xml"), 1);
  um.getProfileManager()->logoutProfile();
  EXPECT_TRUE(um.shutdown());
}

TEST_F(UserManagerPluginsTest, UserDataFolderLossSuspendsApplicationPluginsAndRestarts) {
  const fs::path app = appPlugin("app", "two_services.dll");
  const fs::path script = appPlugin("appscript", "");
  const fs::path system = plugin(dir_.path() / "plugins", "system", "no_exports.dll", "system.dll");
  const fs::path record = dir_.path() / "launcher.record";
  hx::testing::writeRecordingLauncher(dir_.path(), record);
  UserManager um;
  ASSERT_TRUE(um.startup(Nelvor::Dispatcher()));
  logIn(um);
  ASSERT_TRUE(loaded("plugins\\app\\app.dll"));

  // Past the gate, but not internal: dropped.
  exchange({testing::makeRequest("USERDATADIRUNAVAILABLE", 70, 100, "ui")}, 0);
  EXPECT_FALSE(suspended(app));

  LogCapture log("UserManager");
  exchange({testing::makeRequest("USERDATADIRUNAVAILABLE", 100, 100, "internal")}, 0);
  EXPECT_TRUE(suspended(app));
  EXPECT_TRUE(suspended(script));
  EXPECT_FALSE(suspended(system));
  for (const char* line : {"---------USERDATADIRUNAVAILABLE: Disabling Nelvor Plugins ----------- ",
                           "Suspending plugin: plugins\\app\\", "** Will Need Restart ** ",
                           "Suspending plugin: plugins\\appscript\\"}) {
    EXPECT_TRUE(log.Contains(line)) << line;
  }
  EXPECT_EQ(activities(um), (std::vector<std::string>{
                                "2/8 ann logged in",
                                "3/1 UserData Directory Unavailable. Please make it available "
                                "and restart "}));
  EXPECT_EQ(hx::os::testing::TextOnceALineEnds(record.string()), "started \n");
  um.getProfileManager()->logoutProfile();
  EXPECT_TRUE(um.shutdown());
}

TEST_F(UserManagerPluginsTest, UserDataFolderLossWithScriptPluginsOnlyNeedsNoRestart) {
  const fs::path script = appPlugin("appscript", "");
  const fs::path record = dir_.path() / "launcher.record";
  hx::testing::writeRecordingLauncher(dir_.path(), record);
  UserManager um;
  ASSERT_TRUE(um.startup(Nelvor::Dispatcher()));
  logIn(um);
  exchange({testing::makeRequest("USERDATADIRUNAVAILABLE", 100, 100, "internal")}, 0);
  EXPECT_TRUE(suspended(script));
  EXPECT_EQ(activities(um), std::vector<std::string>{"2/8 ann logged in"});
  EXPECT_FALSE(fs::exists(record));
  um.getProfileManager()->logoutProfile();
  EXPECT_TRUE(um.shutdown());
}

// A safe-mode log-in suspends every plug-in that would have loaded, and a later normal log-in
// loads none of them.
TEST_F(UserManagerPluginsTest, SafeModeSuspendsWhatWouldHaveLoaded) {
  const fs::path good = appPlugin("good", "two_services.dll");
  const fs::path script = appPlugin("script", "");
  const fs::path bare = appPlugin("bare", "two_services.dll", false);
  UserManager um;
  UserManagerTestPeer::setSafeMode(um, true);
  LogCapture root("");
  um.loadPlugins("plugins\\", false);
  EXPECT_TRUE(suspended(good));
  EXPECT_TRUE(suspended(script));
  EXPECT_FALSE(suspended(bare));
  EXPECT_FALSE(loaded("plugins\\good\\good.dll"));
  EXPECT_FALSE(loaded("plugins\\script\\"));
  EXPECT_TRUE(root.Contains("SafeMode Login: Suspending Plugin plugins\\good"));
  EXPECT_TRUE(root.Contains("SafeMode Login: Suspending Plugin plugins\\script"));
  // Checked for updates before being suspended.
  EXPECT_EQ(server_.count("/good/manifest.xml"), 1);

  UserManagerTestPeer::setSafeMode(um, false);
  um.loadPlugins("plugins\\", false);
  EXPECT_FALSE(loaded("plugins\\good\\good.dll"));
  EXPECT_FALSE(loaded("plugins\\script\\"));
  EXPECT_TRUE(root.Contains("Plugin plugins\\good is suspended. Ignoring!"));
}

}  // namespace
}  // namespace Nelvor::System
