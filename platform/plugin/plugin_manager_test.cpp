#include "platform/plugin/plugin_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/misc/singletons.h"
#include "platform/misc/temp_dir_test_util.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/misc/testing/zip_archive.h"
#include "platform/plugin/manifest.h"
#include "platform/plugin/testing/actions.h"
#include "platform/plugin/testing/signing_keys.h"
#include "platform/util/path.h"

namespace Nelvor::Plugin {
namespace {

namespace fs = std::filesystem;
using hx::testing::LogCapture;

const fs::path kFixtures = HX_PLUGIN_FIXTURES;

using hx::testing::action;

std::string slurp(const fs::path& path) { return hx::testing::fileText(path); }

// A DLL plug-in folder <root>/<name>/ holding <name>.dll (the two-service fixture).
std::string dllFolder(const fs::path& root, const std::string& name) {
  fs::create_directories(root / name);
  fs::copy_file(kFixtures / "two_services.dll", root / name / (name + ".dll"));
  return (root / name).string();
}

void writeManifest(const std::string& folder, const std::string& name,
                   const std::vector<std::shared_ptr<ManifestActionData>>& actions,
                   const std::string& displayName = "") {
  auto meta = hx::testing::localMeta(name);
  if (!displayName.empty()) meta.DisplayName = displayName;
  meta.Description = name + " described";
  Manifest manifest(meta);
  manifest.getActionList() = actions;
  ASSERT_TRUE(hx::testing::writeSigned(manifest, folder + "/manifest.xml"));
}

std::string slash(const std::string& folder) {
  std::string out;
  Util::addEndingSeparator(folder, out);
  return out;
}

TEST(PluginManagerTest, LoadRunsActionsAroundTheLoaderAndRegisters) {
  Nelvor::testing::ScratchDir dir("manager_load");
  hx::testing::ScopedManifestKey key;
  LogCapture root("");
  LogCapture log("PluginManager");
  PluginManager manager;
  const std::string folder = dllFolder(dir.path(), "media");
  writeManifest(
      folder, "media",
      {action("pre", "load", "log", "before media"), action("post", "load", "log", "after media")});
  const std::string path = folder + "/media.dll";
  std::string error = "old";
  ASSERT_TRUE(manager.loadPlugin(path, folder, {}, error));
  EXPECT_EQ(error, "");
  EXPECT_TRUE(root.Contains("LOG: before media"));
  EXPECT_TRUE(root.Contains("LOG: after media"));

  // Loading a registered path again: false, error empty, no action.
  error = "old";
  EXPECT_FALSE(manager.loadPlugin(path, folder, {}, error));
  EXPECT_EQ(error, "");
  EXPECT_EQ(root.Count("LOG: before media"), 1);

  // A failing loader had its pre-load actions run, gets no post-load ones, stays unregistered.
  const std::string broken = (dir.path() / "broken").string();
  fs::create_directories(broken);
  writeManifest(broken, "broken",
                {action("pre", "load", "log", "before broken"),
                 action("post", "load", "log", "after broken")});
  EXPECT_FALSE(manager.loadPlugin(broken + "/broken.dll", broken, {}, error));
  EXPECT_TRUE(root.Contains("LOG: before broken"));
  EXPECT_FALSE(root.Contains("LOG: after broken"));
  EXPECT_FALSE(manager.isPluginLoaded(broken + "/broken.dll"));

  // Without a manifest both skipping lines are logged and the plug-in registers.
  const std::string bare = dllFolder(dir.path(), "bare");
  ASSERT_TRUE(manager.loadPlugin(bare + "/bare.dll", bare, {}, error));
  EXPECT_TRUE(log.Contains(
      "------------- ProcessActions: Skipping [pre load] Bad Manifest in Path : " + slash(bare)));
  EXPECT_TRUE(log.Contains(
      "------------- ProcessActions: Skipping [post load] Bad Manifest in Path : " + slash(bare)));

  std::vector<std::string> list = {"kept"};
  manager.getPluginList(list);
  EXPECT_EQ(list, (std::vector<std::string>{"kept", bare + "/bare.dll", path}));
}

TEST(PluginManagerTest, UnknownPathsAndQueries) {
  LogCapture log("PluginManager");
  PluginManager manager;
  EXPECT_FALSE(manager.initPlugin("x"));
  EXPECT_FALSE(manager.startPlugin("x"));
  EXPECT_TRUE(manager.stopPlugin("x"));
  EXPECT_FALSE(manager.unloadPlugin("x"));
  EXPECT_EQ(manager.getPluginName("x"), "");
  EXPECT_EQ(manager.getPluginDescription("x"), "");
  EXPECT_EQ(manager.getPluginType("x"), "");
  EXPECT_EQ(manager.getPluginVersion("x"), "");
  for (const char* line : {"PluginManager: Plugin Init for unknown plugin",
                           "PluginManager: Plugin Start for unknown plugin",
                           "PluginManager: Plugin Stop for unknown plugin",
                           "PluginManager: Plugin Unload for Unknown plugin",
                           "PluginManager: Trying to get plugin name for unknown plugin x",
                           "PluginManager: Plugin Description for unknown plugin",
                           "PluginManager: Plugin Type for unknown plugin",
                           "PluginManager: Plugin Version for unknown plugin"}) {
    EXPECT_TRUE(log.Contains(line)) << line;
  }
  const auto logged = log.Lines().size();
  EXPECT_FALSE(manager.isPluginLoaded("x"));
  EXPECT_EQ(manager.getPluginURL("x"), "");
  EXPECT_EQ(manager.getPluginAuthentication("x"), "");
  std::vector<std::string> names = {"old"};
  manager.getServiceNames("x", names);
  EXPECT_EQ(names, (std::vector<std::string>{"old"}));
  EXPECT_EQ(log.Lines().size(), logged);
  EXPECT_EQ(manager.getPluginLaunchList(),
            "<launchableplugins><meta><OS>NELVOR_WIN32</OS><showplugadmin>0</showplugadmin>"
            "</meta></launchableplugins>");
}

TEST(PluginManagerTest, LaunchListAndVfsPathFollowTheStartedApplicationPlugins) {
  Nelvor::testing::ScratchDir dir("manager_launch");
  hx::testing::ScopedManifestKey key;
  LogCapture log("PluginManager");
  PluginManager manager;
  std::string error;
  const std::string media = dllFolder(dir.path(), "media");
  writeManifest(media, "media", {}, "Media & Co");
  const std::string other = dllFolder(dir.path(), "other");  // no manifest
  const std::string system = (dir.path() / "sys").string();
  fs::create_directories(system);
  fs::copy_file(kFixtures / "no_exports.dll", system + "/sys.dll");
  ASSERT_TRUE(manager.loadPlugin(media + "/media.dll", media, {}, error));
  ASSERT_TRUE(manager.loadPlugin(other + "/other.dll", other, {}, error));
  ASSERT_TRUE(manager.loadPlugin(system + "/sys.dll", system, {}, error));
  ASSERT_TRUE(manager.startPlugin(media + "/media.dll"));
  ASSERT_TRUE(manager.startPlugin(system + "/sys.dll"));

  std::vector<std::string> apps;
  manager.getApplicationPluginList(apps);
  EXPECT_EQ(apps, (std::vector<std::string>{media + "/media.dll", other + "/other.dll"}));
  EXPECT_TRUE(manager.isPluginNameLoaded("two_services"));
  EXPECT_FALSE(manager.isPluginNameLoaded("Two_services"));
  EXPECT_FALSE(manager.isPluginNameLoaded(media + "/media.dll"));

  const std::string list = manager.getPluginLaunchList();
  EXPECT_NE(list.find("<plugin><name>two_services</name><displayname>Media &amp; Co</displayname>"
                      "<url>/plugins/two_services</url><pluginpath>" +
                      media +
                      "/media.dll</pluginpath>"
                      "<pluginbasepath>" +
                      media +
                      "</pluginbasepath>"
                      "<plugindescription>media described</plugindescription></plugin>"),
            std::string::npos)
      << list;
  EXPECT_EQ(list.find("other.dll"), std::string::npos);  // not started
  EXPECT_EQ(list.find("sys.dll"), std::string::npos);    // not an application plug-in

  // The first of that name is not started: warned and passed over; the started one answers.
  std::string expected;
  std::string last;
  Util::splitFolder(media + "/media.dll", last, expected);
  EXPECT_EQ(manager.getPluginPathForVFS("two_services"), expected);
  ASSERT_TRUE(manager.stopPlugin(media + "/media.dll"));
  EXPECT_EQ(manager.getPluginPathForVFS("two_services"), "");
  EXPECT_TRUE(
      log.Contains("PluginManager: Getting Plugin Path before Plugin is started for two_services"));

  // A started plug-in whose base path has no manifest shows its name and no description.
  ASSERT_TRUE(manager.startPlugin(other + "/other.dll"));
  EXPECT_NE(manager.getPluginLaunchList().find(
                "<displayname>two_services</displayname><url>/plugins/two_services</url>"
                "<pluginpath>" +
                other + "/other.dll</pluginpath><pluginbasepath>" + other +
                "</pluginbasepath><plugindescription></plugindescription>"),
            std::string::npos);
}

TEST(PluginManagerTest, UnloadAlwaysRemovesThePlugin) {
  Nelvor::testing::ScratchDir dir("manager_unload");
  hx::testing::ScopedManifestKey key;
  LogCapture root("");
  LogCapture log("PluginManager");
  PluginManager manager;
  std::string error;

  // A script plug-in: its loader's unload fails, the post-unload actions still run.
  const std::string web = (dir.path() / "web").string();
  fs::create_directories(web);
  writeManifest(web, "web", {action("post", "unload", "log", "web gone")});
  ASSERT_TRUE(manager.loadScriptPlugin(web + "\\", web, {}, error));
  std::vector<std::string> names = {"old"};
  manager.getServiceNames(web + "\\", names);
  EXPECT_TRUE(names.empty());
  EXPECT_TRUE(manager.unloadPlugin(web + "\\"));
  EXPECT_TRUE(log.Contains("PluginManager: Plugin Unload Failed"));
  EXPECT_TRUE(root.Contains("LOG: web gone"));
  EXPECT_FALSE(manager.isPluginLoaded(web + "\\"));

  // A DLL plug-in whose library file is gone: the path itself is the folder, no manifest there.
  const std::string media = dllFolder(dir.path(), "media");
  writeManifest(media, "media", {action("pre", "unload", "log", "media going")});
  ASSERT_TRUE(manager.loadPlugin(media + "/media.dll", media, {}, error));
  fs::remove(media + "/media.dll");
  EXPECT_TRUE(manager.unloadPlugin(media + "/media.dll"));
  EXPECT_TRUE(
      log.Contains("------------- ProcessActions: Skipping [pre unload] Bad Manifest in Path : " +
                   slash(media + "/media.dll")));
  EXPECT_TRUE(
      log.Contains("------------- ProcessActions: Skipping [post unload] Bad Manifest in Path : " +
                   slash(media + "/media.dll")));
  EXPECT_FALSE(root.Contains("LOG: media going"));
  EXPECT_FALSE(manager.isPluginLoaded(media + "/media.dll"));

  // A damaged archive in an unload action is logged; the unload still completes.
  const std::string other = dllFolder(dir.path(), "other");
  std::ofstream(other + "/bad.zip", std::ios::binary) << "PK\x03\x04 broken";
  writeManifest(
      other, "other",
      {action("pre", "unload", "unzip", "bad.zip"), action("post", "unload", "log", "other gone")});
  ASSERT_TRUE(manager.loadPlugin(other + "/other.dll", other, {}, error));
  EXPECT_NO_THROW(EXPECT_TRUE(manager.unloadPlugin(other + "/other.dll")));
  EXPECT_TRUE(root.Contains("LOG: other gone"));
  EXPECT_FALSE(manager.isPluginLoaded(other + "/other.dll"));
}

// The road of a plug-in through the process-wide manager: a DLL plug-in whose signed manifest
// logs, unzips an archive into its folder and launches a program, and a script plug-in beside it.
TEST(PluginManagerTest, PluginRoadThroughTheProcessWideManager) {
  Nelvor::testing::ScratchDir dir("manager_road");
  hx::testing::ScopedManifestKey key;
  LogCapture root("");
  PluginManager& manager = *Nelvor::PluginManager();

  const std::string media = dllFolder(dir.path(), "media");
  fs::copy_file(kFixtures / "plugin_marker", media + "/marker");
  hx::testing::writeZip(media + "/web.zip", {{"www/index.html", "<html/>"}});
  writeManifest(
      media, "media",
      {action("pre", "load", "log", "media loading"), action("post", "load", "unzip", "web.zip"),
       action("post", "load", "launch", "./marker"),
       action("pre", "unload", "log", "media unloading"),
       action("post", "unload", "launch", "./marker")});
  Manifest check;
  ASSERT_TRUE(check.loadData(media + "/manifest.xml", true));  // signed under the test's key

  const std::string web = (dir.path() / "web").string();
  fs::create_directories(web);
  writeManifest(web, "web",
                {action("post", "load", "log", "web loaded"),
                 action("post", "unload", "log", "web unloaded")});

  std::string error;
  const std::string dll = media + "/media.dll";
  ASSERT_TRUE(manager.loadPlugin(dll, media, {}, error));
  ASSERT_TRUE(manager.loadScriptPlugin(web + "\\", web, {}, error));
  EXPECT_TRUE(root.Contains("LOG: media loading"));
  EXPECT_TRUE(root.Contains("LOG: web loaded"));
  EXPECT_EQ(slurp(media + "/www/index.html"), "<html/>");
  EXPECT_EQ(slurp(media + "/launched.marker"), "args=1\n");

  for (const std::string& path : {dll, web + "\\"}) {
    EXPECT_TRUE(manager.initPlugin(path));
    EXPECT_TRUE(manager.startPlugin(path));
  }
  const std::string list = manager.getPluginLaunchList();
  EXPECT_NE(list.find("<pluginpath>" + dll + "</pluginpath>"), std::string::npos) << list;
  EXPECT_NE(list.find("<name>web</name><displayname>web</displayname>"), std::string::npos);

  for (const std::string& path : {dll, web + "\\"}) {
    EXPECT_TRUE(manager.stopPlugin(path));
    EXPECT_TRUE(manager.unloadPlugin(path));
    EXPECT_FALSE(manager.isPluginLoaded(path));
  }
  EXPECT_TRUE(root.Contains("LOG: media unloading"));
  EXPECT_TRUE(root.Contains("LOG: web unloaded"));
  EXPECT_EQ(slurp(media + "/launched.marker"), "args=1\nargs=1\n");
  std::vector<std::string> left;
  manager.getPluginList(left);
  EXPECT_TRUE(left.empty());
}

}  // namespace
}  // namespace Nelvor::Plugin
