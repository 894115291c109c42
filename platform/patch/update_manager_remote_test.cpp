#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/data/activity_manager.h"
#include "platform/data/network_manager.h"
#include "platform/data/profile_manager.h"
#include "platform/data/testing/app_root_fixture.h"
#include "platform/misc/singletons.h"
#include "platform/misc/temp_dir_test_util.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/misc/testing/profile_fixture.h"
#include "platform/patch/system_patcher.h"
#include "platform/patch/testing/update_server.h"
#include "platform/patch/update_manager.h"
#include "platform/plugin/plugin_manager.h"
#include "platform/plugin/testing/actions.h"
#include "platform/plugin/testing/signing_keys.h"
#include "platform/plugin/testing/unload_all.h"
#include "platform/system/user_manager.h"
#include "platform/testing/http_proxy.h"

namespace Nelvor::Patch {
namespace {

namespace fs = std::filesystem;
using hx::testing::fileText;
using hx::testing::LogCapture;

const fs::path kFixtures = HX_PLUGIN_FIXTURES;

// What the fixture plug-ins' services record, through HX_PLUGIN_EVENTS.
class Events {
 public:
  explicit Events(const fs::path& file) : file_(file) {
    ::setenv("HX_PLUGIN_EVENTS", file.c_str(), 1);
  }
  ~Events() { ::unsetenv("HX_PLUGIN_EVENTS"); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(file_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool has(const std::string& line) const {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  void clear() const { fs::remove(file_); }

 private:
  fs::path file_;
};

// The update manager over plug-ins in "plugins/" of a scratch working folder, a loopback update
// server and a profile whose activity log the updates write to. The user manager exists before
// the fixture's profile session is registered, so that the session stays the fixture's.
class UpdateManagerTest : public hx::testing::ProfileFixture {
 protected:
  UpdateManagerTest() { Nelvor::UserManager(); }
  ~UpdateManagerTest() override {
    hx::testing::unloadAllPlugins();
    Nelvor::RequestApplicationRestart(false);
  }

  fs::path source(const std::string& name, const std::map<std::string, std::string>& files) {
    const fs::path folder = scratch_.path() / "sources" / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const auto& [path, text] : files) {
      fs::create_directories((folder / path).parent_path());
      std::ofstream(folder / path, std::ios::binary) << text;
    }
    return folder;
  }

  // Publishes the plug-in `name` (a DLL plug-in made from the fixture `library`) at `version`
  // under "<name>/"; with `install` it is also installed in plugins/<name> from that tree.
  void publishPlugin(const std::string& name, const std::string& version, const std::string& data,
                     bool install, bool critical = false,
                     const std::string& library = "two_services.dll") {
    const fs::path input = source(name + version, {{"data.txt", data}});
    fs::copy_file(kFixtures / library, input / (name + ".dll"));
    auto meta = hx::testing::localMeta(name);
    meta.Critical = critical;
    server_.publish(name + "/", input, meta, version);
    if (install) {
      hx::testing::installCopy(input, server_.root() / name, scratch_.path() / "plugins" / name);
    }
  }

  std::string dll(const std::string& name) { return "plugins\\" + name + "\\" + name + ".dll"; }
  std::string folder(const std::string& name) { return "plugins\\" + name + "\\"; }

  void loadAndStart(const std::string& name) {
    Plugin::PluginManager* plugins = Nelvor::PluginManager();
    std::string error;
    ASSERT_TRUE(plugins->loadPlugin(dll(name), folder(name), {}, error)) << error;
    ASSERT_TRUE(plugins->initPlugin(dll(name)));
    ASSERT_TRUE(plugins->startPlugin(dll(name)));
  }

  std::vector<std::string> activities() {
    std::vector<std::shared_ptr<Data::Activity>> all;
    Nelvor::UserManager()->getActivityManager()->activityCollectionGet(all);
    std::vector<std::string> out;
    for (const auto& a : all) {
      out.push_back(std::to_string(a->getLevel()) + "/" + std::to_string(a->getSource()) + " " +
                    a->getMessage());
    }
    return out;
  }
  bool hasActivity(const std::string& line) {
    const auto all = activities();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

  Nelvor::testing::ScratchDir scratch_{"update_manager"};
  hx::testing::ScopedManifestKey key_;
  hx::testing::UpdateServer server_;
  Events events_{scratch_.path() / "events.txt"};
  LogCapture root_{""};
  LogCapture log_{"UpdateManager"};
  std::vector<std::string> pauses_;  // the network switch seen during each pause
  UpdateManager manager_{[this](std::chrono::milliseconds span) {
    const bool on = Nelvor::UserManager()->getNetworkManager()->networkEnable();
    pauses_.push_back(std::to_string(span.count()) + (on ? " on" : " off"));
  }};
};

TEST_F(UpdateManagerTest, CoreCheckRemembersTheUpdateAndAppliesItWithARestartRequest) {
  const fs::path v1 = source("core1", {{"core.dll", "core 1"}});
  server_.publish("core/", v1, hx::testing::localMeta("core"), "1.0.0.0");
  hx::testing::installCopy(v1, server_.root() / "core", scratch_.path());
  auto meta = hx::testing::localMeta("core");
  meta.Critical = true;
  server_.publish("core/", source("core2", {{"core.dll", "core 2"}}), meta, "2.0.0.0");
  const std::string appRoot = (scratch_.path() / "approot").string();
  fs::create_directories(appRoot);

  ASSERT_TRUE(manager_.checkCoreUpdate(appRoot, false, false));
  EXPECT_TRUE(manager_.coreNeedsUpdate);
  EXPECT_TRUE(manager_.coreUpdateCritical);
  EXPECT_TRUE(root_.Contains("**** Patcher: Nelvor Core needs update ****"));
  EXPECT_FALSE(fs::exists(fs::path(appRoot) / ".lastchecked"));
  EXPECT_EQ(fileText(scratch_.path() / "core.dll"), "core 1");

  // Known already: the server is not asked again; applying patches at once.
  server_.clearRequests();
  ASSERT_TRUE(manager_.checkCoreUpdate(appRoot, false, true));
  EXPECT_TRUE(server_.requests().empty());
  ASSERT_TRUE(manager_.checkCoreUpdate(appRoot, true, false));
  EXPECT_EQ(server_.requests(),
            (std::vector<std::string>{"/core/manifest.xml", "/core/core.dll.gz"}));
  EXPECT_TRUE(root_.Contains("Patcher: Nelvor patch started "));
  EXPECT_TRUE(root_.Contains("**** Patcher: Requesting Nelvor Restart *****"));
  EXPECT_TRUE(Nelvor::RequestApplicationRestart());
  EXPECT_EQ(fileText(scratch_.path() / "core.dll.rep"), "core 2");
  EXPECT_TRUE(fs::exists(scratch_.path() / "doupdate"));
  EXPECT_TRUE(fs::exists(scratch_.path() / "manifest.xml.rep"));
  EXPECT_TRUE(hasActivity("2/7 Service updated to version : 2.0.0.0"));

  // A failing core patch: false, no restart request, the update stays known.
  Nelvor::RequestApplicationRestart(false);
  server_.answer("/core/manifest.xml", 404);
  EXPECT_FALSE(manager_.checkCoreUpdate(appRoot, true, false));
  EXPECT_FALSE(Nelvor::RequestApplicationRestart());
  EXPECT_TRUE(manager_.coreNeedsUpdate);
}

TEST_F(UpdateManagerTest, PluginWalkSkipsWhatItCannotCheckAndSetsTheFlags) {
  publishPlugin("one", "1.0.0.0", "one", true);
  publishPlugin("one", "1.1.0.0", "one new", false);
  publishPlugin("two", "1.0.0.0", "two", true);
  publishPlugin("two", "1.1.0.0", "two new", false, true);
  publishPlugin("current", "1.0.0.0", "current", true);
  publishPlugin(".hidden", "1.0.0.0", "hidden", true);
  publishPlugin(".hidden", "2.0.0.0", "hidden new", false);
  publishPlugin("partial", "1.0.0.0", "partial", true);
  publishPlugin("partial", "2.0.0.0", "partial new", false);
  std::ofstream(scratch_.path() / "plugins" / "partial" / ".installinprogress") << "...\n";
  fs::create_directories(scratch_.path() / "plugins" / "nomanifest");
  std::ofstream(scratch_.path() / "plugins" / "notes.txt") << "not a plug-in";

  manager_.checkPluginUpdates(true);
  EXPECT_TRUE(manager_.pluginsNeedUpdate);
  EXPECT_TRUE(manager_.pluginUpdateCritical);
  for (const char* line :
       {"------------- Patcher: Processing: plugins\\one", "Plugin: plugins\\one needs patch true",
        "Plugin: plugins\\two needs patch true",
        "------------- Patcher: Completed: Processing Path : plugins\\current",
        "------------- Patcher: Completed: Skipping Invalid Path : plugins\\.hidden",
        "------------- Patcher: Completed: Skipping Partly Installed Plugin : plugins\\partial",
        "------------- Patcher: Completed: Skipping Bad Manifest in Path : plugins\\nomanifest"}) {
    EXPECT_TRUE(root_.Contains(line)) << line;
  }
  EXPECT_FALSE(root_.Contains("------------- Patcher: Processing: plugins\\notes.txt"));
  EXPECT_FALSE(root_.Contains("Plugin: plugins\\current needs patch true"));
  EXPECT_EQ(server_.count("/.hidden/manifest.xml"), 0);
  EXPECT_EQ(server_.count("/partial/manifest.xml"), 0);

  // Each walk starts both plug-in flags from false: once the updates are gone, so is the
  // critical one.
  fs::remove_all(scratch_.path() / "plugins" / "one");
  fs::remove_all(scratch_.path() / "plugins" / "two");
  manager_.checkPluginUpdates(true);
  EXPECT_FALSE(manager_.pluginsNeedUpdate);
  EXPECT_FALSE(manager_.pluginUpdateCritical);

  // One plug-in checked on its own: without apply the flags, with apply the patch.
  publishPlugin("current", "1.0.0.1", "current new", false, true);
  ASSERT_TRUE(manager_.checkPluginUpdate(folder("current"), false, true));
  EXPECT_TRUE(root_.Contains("**** Patcher:  Plugin plugins\\current\\ needs to be updated ****"));
  EXPECT_TRUE(manager_.pluginsNeedUpdate);
  EXPECT_TRUE(manager_.pluginUpdateCritical);
  EXPECT_EQ(fileText(scratch_.path() / "plugins" / "current" / "data.txt"), "current");
  ASSERT_TRUE(manager_.checkPluginUpdate(folder("current"), true, true));
  EXPECT_EQ(fileText(scratch_.path() / "plugins" / "current" / "data.txt"), "current new");
  server_.answer("/current/manifest.xml", 404);
  EXPECT_TRUE(manager_.checkPluginUpdate(folder("current"), true, true));  // no update found
}

TEST_F(UpdateManagerTest, UpdatePluginStopsUnloadsWithTheNetworkOffPatchesAndRestarts) {
  publishPlugin("media", "1.0.0.0", "old", true);
  publishPlugin("media", "2.0.0.0", "new", false);
  loadAndStart("media");
  SystemPatcher().suspendPlugin(folder("media"));
  events_.clear();
  Nelvor::UserManager()->getNetworkManager()->networkEnable(true);

  ASSERT_TRUE(manager_.updatePlugin(dll("media")));
  EXPECT_EQ(pauses_, std::vector<std::string>{"2000 off"});
  EXPECT_TRUE(Nelvor::UserManager()->getNetworkManager()->networkEnable());
  EXPECT_EQ(events_.lines(),
            (std::vector<std::string>{"A shutdown", "B shutdown", "A destroy", "B destroy",
                                      "A create", "B create", "A init " + folder("media"),
                                      "B init " + folder("media"), "A startup", "B startup"}));
  EXPECT_EQ(fileText(scratch_.path() / "plugins" / "media" / "data.txt"), "new");
  EXPECT_FALSE(SystemPatcher().isPluginSuspended(folder("media")));
  EXPECT_TRUE(Nelvor::PluginManager()->isPluginLoaded(dll("media")));
  EXPECT_TRUE(hasActivity("2/4 two_services application updated to version: 2.0.0.0"));

  // Not loaded: no stop, no network change; patched (here: confirmed), loaded and started.
  ASSERT_TRUE(Nelvor::PluginManager()->stopPlugin(dll("media")));
  ASSERT_TRUE(Nelvor::PluginManager()->unloadPlugin(dll("media")));
  events_.clear();
  pauses_.clear();
  ASSERT_TRUE(manager_.updatePlugin(dll("media")));
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(events_.lines().front(), "A create");
  EXPECT_TRUE(events_.has("A startup"));
}

TEST_F(UpdateManagerTest, UpdatePluginFailures) {
  publishPlugin("media", "1.0.0.0", "old", true);
  loadAndStart("media");
  events_.clear();

  // Outside the plug-in folders: refused before anything is stopped.
  for (const std::string path :
       {"Plugins\\media\\media.dll", "plugins\\..\\media\\media.dll", "elsewhere\\media.dll"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(manager_.updatePlugin(path));
    EXPECT_TRUE(log_.Contains("Invalid Path : " + path));
  }
  EXPECT_TRUE(events_.lines().empty());

  // A path that does not exist: the exception is reported, nothing to suspend.
  EXPECT_FALSE(manager_.updatePlugin(dll("ghost")));
  bool reported = false;
  for (const auto& line : log_.Lines()) {
    reported |= line.rfind("Plugin " + dll("ghost") + " failed Update. Exception: ", 0) == 0;
  }
  EXPECT_TRUE(reported);
  EXPECT_FALSE(fs::exists(scratch_.path() / "plugins" / "ghost"));

  // A failed patch: unloaded, not suspended, so that the installed version loads next time.
  server_.answer("/media/manifest.xml", 404);
  EXPECT_FALSE(manager_.updatePlugin(dll("media")));
  EXPECT_TRUE(log_.Contains("Failed Patch " + folder("media")));
  EXPECT_FALSE(Nelvor::PluginManager()->isPluginLoaded(dll("media")));
  EXPECT_FALSE(SystemPatcher().isPluginSuspended(folder("media")));
  server_.clearAnswers();

  // A new version that fails to initialise: unloaded, suspended, recorded as an activity.
  publishPlugin("media", "2.0.0.0", "new", false, false, "throwing.dll");
  EXPECT_FALSE(manager_.updatePlugin(dll("media")));
  const std::string failed = "Failed to init plugin: " + dll("media");
  EXPECT_TRUE(root_.Contains(failed));
  EXPECT_TRUE(hasActivity("3/4 " + failed));
  EXPECT_FALSE(Nelvor::PluginManager()->isPluginLoaded(dll("media")));
  EXPECT_TRUE(SystemPatcher().isPluginSuspended(folder("media")));

  // One that fails to start: the same, with its own text.
  publishPlugin("media", "3.0.0.0", "newer", false, false, "start_fails.dll");
  EXPECT_FALSE(manager_.updatePlugin(dll("media")));
  EXPECT_TRUE(hasActivity("3/4 Failed to start plugin: " + dll("media")));
  EXPECT_TRUE(SystemPatcher().isPluginSuspended(folder("media")));

  // One that does not load at all.
  publishPlugin("media", "4.0.0.0", "newest", false, false, "mismatch.dll");
  EXPECT_FALSE(manager_.updatePlugin(dll("media")));
  EXPECT_TRUE(hasActivity("3/4 Failed to load plugin: " + dll("media")));
  EXPECT_TRUE(SystemPatcher().isPluginSuspended(folder("media")));
}

TEST_F(UpdateManagerTest, UpdateAllRestartsEveryPluginThenChecksAgain) {
  publishPlugin("alpha", "1.0.0.0", "alpha", true);
  publishPlugin("alpha", "1.0.1.0", "alpha new", false);
  publishPlugin("beta", "1.0.0.0", "beta", true);
  loadAndStart("alpha");
  loadAndStart("beta");
  manager_.pluginUpdateCritical = true;  // from an earlier walk
  events_.clear();

  manager_.updateAllPlugins();
  EXPECT_TRUE(root_.Contains("Plugin: plugins\\alpha\\ needs patch true"));
  EXPECT_TRUE(root_.Contains(
      "------------- Patcher: Doesn't need Patch, but still processing plugin : plugins\\beta\\"));
  EXPECT_TRUE(
      root_.Contains("------------- Patcher: Completed: Processing Path : plugins\\beta\\"));
  EXPECT_TRUE(root_.Contains(
      "------------- Patcher: Finished Applying Updates : Now Checking for Any Other Updates"));
  EXPECT_TRUE(root_.Contains("------------- Patcher: Finished Checking Updates"));
  for (const char* name : {"alpha", "beta"}) {
    EXPECT_TRUE(events_.has("A init " + folder(name))) << name;
    EXPECT_TRUE(Nelvor::PluginManager()->isPluginLoaded(dll(name))) << name;
  }
  EXPECT_EQ(fileText(scratch_.path() / "plugins" / "alpha" / "data.txt"), "alpha new");
  EXPECT_EQ(pauses_.size(), 2u);
  // The closing check found nothing further.
  EXPECT_FALSE(manager_.pluginsNeedUpdate);
  EXPECT_FALSE(manager_.pluginUpdateCritical);
}

TEST_F(UpdateManagerTest, ProcessActionsRunsEachPluginsActions) {
  for (const char* name : {"first", "second", ".skipped"}) {
    fs::create_directories(scratch_.path() / "plugins" / name);
    Plugin::Manifest manifest(hx::testing::localMeta(name));
    manifest.getActionList() = {
        hx::testing::action("post", "startup", "log", std::string("started ") + name),
        hx::testing::action("pre", "startup", "log", std::string("early ") + name)};
    ASSERT_TRUE(hx::testing::writeSigned(
        manifest, (scratch_.path() / "plugins" / name / "manifest.xml").string()));
  }
  fs::create_directories(scratch_.path() / "plugins" / "bare");
  manager_.processActions("post", "startup");
  EXPECT_TRUE(root_.Contains("~~~~~~~~~~~~~ START PROCESS ACTIONS : post = startup"));
  EXPECT_TRUE(root_.Contains("LOG: started first"));
  EXPECT_TRUE(root_.Contains("LOG: started second"));
  EXPECT_FALSE(root_.Contains("LOG: started .skipped"));
  EXPECT_FALSE(root_.Contains("LOG: early first"));
  EXPECT_TRUE(root_.Contains(
      "------------- ProcessActions: Completed: Skipping Invalid Path : plugins\\.skipped"));
  EXPECT_TRUE(root_.Contains(
      "------------- ProcessActions: Completed: Skipping Bad Manifest in Path : plugins\\bare"));
  EXPECT_TRUE(
      root_.Contains("------------- ProcessActions: Completed: Processing Path : plugins\\first"));
  EXPECT_TRUE(root_.Contains("~~~~~~~~~~~~~ END PROCESS ACTIONS : post = startup"));
}

std::string entry(const std::string& element, const std::string& name, const std::string& os,
                  const std::string& compatible = "") {
  return "<" + element + "><Name>" + name + "</Name><Version>1.0.0.0</Version><OS>" + os +
         "</OS><Arch>" + hx::testing::localMeta("x").Arch + "</Arch><CompatibleVersion>" +
         compatible + "</CompatibleVersion><BaseURL>http://example.invalid/" + name +
         "</BaseURL></" + element + ">";
}

TEST_F(UpdateManagerTest, InstallablePluginsLeaveOutInstalledAndUnsuitableOnes) {
  publishPlugin("media", "1.0.0.0", "media", true);
  server_.put("pluginlist.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PluginList>" +
                                    entry("Plugin", "MEDIA", "Linux") + "text between" +
                                    entry("Plugin", "fresh", "Linux") + "<!-- a comment -->" +
                                    entry("Other", "another", "Linux") +
                                    entry("Plugin", "winonly", "Windows") +
                                    entry("Plugin", "future", "Linux", "^9\\.") + "</PluginList>");
  std::vector<Plugin::Manifest::ManifestData> list(1);
  manager_.getInstallablePlugins(server_.url("pluginlist.xml"), list);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].Name, "fresh");
  EXPECT_EQ(list[1].BaseURL, "http://example.invalid/fresh/");
  EXPECT_EQ(list[2].Name, "another");

  server_.clearRequests();
  manager_.getInstallablePlugins("", list);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(list.size(), 3u);

  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string logged;  // "" when nothing is logged
  } cases[] = {
      {"/missing.xml", 404, "",
       "UpdateManager: getInstallablePlugins " + server_.url("missing.xml")},
      {"/garbage.xml", 200, "<PluginList><Plugin>",
       "getInstallablePlugins: Unable to parse Plugin List XML"},
      {"/other.xml", 200, "<Catalogue>" + entry("Plugin", "x", "Linux") + "</Catalogue>", ""},
      {"/deep.xml", 200,
       "<PluginList>" +
           [] {
             std::string deep;
             for (int i = 0; i < 100000; ++i) deep += "<a>";
             return deep;
           }(),
       "getInstallablePlugins: Unable to parse Plugin List XML"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    server_.answer(c.path, c.status, c.body);
    std::vector<Plugin::Manifest::ManifestData> none;
    manager_.getInstallablePlugins(server_.url(c.path.substr(1)), none);
    EXPECT_TRUE(none.empty());
    if (!c.logged.empty()) {
      EXPECT_TRUE(log_.Contains(c.logged));
    }
  }

  // An unreachable server is an exception of the network.
  std::vector<Plugin::Manifest::ManifestData> none;
  manager_.getInstallablePlugins("http://127.0.0.1:1/pluginlist.xml", none);
  EXPECT_TRUE(none.empty());
  bool logged = false;
  for (const auto& line : log_.Lines()) {
    logged |= line.rfind("getInstallablePlugins: Exception: ", 0) == 0;
  }
  EXPECT_TRUE(logged);
}

TEST_F(UpdateManagerTest, PluginListComesThroughTheProxyOfTheSettings) {
  hx::testing::RecordingProxy proxy(
      "<PluginList>" + entry("Plugin", "fresh", "Linux") + "</PluginList>", "text/xml");
  std::vector<Plugin::Manifest::ManifestData> list;
  manager_.getInstallablePlugins("http://updates.invalid/pluginlist.xml", list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "fresh");
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{"http://updates.invalid:80/pluginlist.xml"});
}

TEST(UpdateManagerPathTest, PluginPathsWithoutAProfile) {
  UpdateManager manager;
  struct Case {
    const char* path;
    bool plugin;
  } cases[] = {{"plugins\\media\\media.dll", true},
               {"plugins\\script\\", true},
               {"plugins\\..a\\b.dll", true},
               {"Plugins\\media\\media.dll", false},
               {"plugins/media/media.dll", false},
               {"plugins\\..\\core.dll", false},
               {"plugins\\media/../../core.dll", false},
               {"plugins\\media\\..", false},
               {"other\\plugins\\media.dll", false},
               {"plugins\\", false},
               {"plugins\\\\media\\media.dll", false},
               {"plugins\\.\\", false},
               {"plugins\\./media.dll", false},
               {"", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(manager.isPluginPath(c.path), c.plugin) << c.path;
  }
}

// The profile's own plug-in folder counts only while the profile is logged in.
class UpdateManagerProfileTest : public hx::testing::AppRootFixture {};

TEST_F(UpdateManagerProfileTest, ProfilePluginFolderCountsWhileLoggedIn) {
  hx::testing::ScopedManifestKey key;
  hx::testing::UpdateServer server;
  makeProfile("alice", key_);
  Data::ProfileManager* profiles = Nelvor::UserManager()->getProfileManager();
  std::string message;
  ASSERT_TRUE(profiles->loginProfile("alice", key_, root_, false, message)) << message;
  const std::string profilePlugins = profiles->getProfileRootDir() + "\\plugins\\";
  const std::string inProfile = profilePlugins + "tool\\tool.dll";

  const fs::path installed = profileDir("alice") / "plugins" / "tool";
  fs::create_directories(installed);
  Plugin::Manifest manifest(hx::testing::localMeta("Tool"));
  ASSERT_TRUE(hx::testing::writeSigned(manifest, (installed / "manifest.xml").string()));
  server.put("pluginlist.xml", "<PluginList>" + entry("Plugin", "tool", "Linux") +
                                   entry("Plugin", "other", "Linux") + "</PluginList>");

  UpdateManager manager;
  EXPECT_TRUE(manager.isPluginPath(inProfile));
  EXPECT_FALSE(manager.isPluginPath(profilePlugins + "..\\escape.dll"));
  std::vector<Plugin::Manifest::ManifestData> list;
  manager.getInstallablePlugins(server.url("pluginlist.xml"), list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "other");

  ASSERT_TRUE(profiles->logoutProfile());
  EXPECT_FALSE(manager.isPluginPath(inProfile));
  list.clear();
  manager.getInstallablePlugins(server.url("pluginlist.xml"), list);
  EXPECT_EQ(list.size(), 2u);
}

}  // namespace
}  // namespace Nelvor::Patch
