// The user manager's plug-in administration through the dispatcher, with the fixture plug-ins
// as real libraries: suspending, resuming (one and all), deleting, installing from the loopback
// update server and unpacking uploaded zip archives, hostile entry names included.
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/data/network_manager.h"
#include "platform/data/profile_manager.h"
#include "platform/misc/singletons.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/misc/testing/zip_archive.h"
#include "platform/patch/system_patcher.h"
#include "platform/plugin/manifest.h"
#include "platform/plugin/testing/actions.h"
#include "platform/plugin/testing/raw_zip.h"
#include "platform/plugin/testing/signing_keys.h"
#include "platform/system/testing/user_manager_plugin_fixture.h"
#include "platform/system/testing/user_manager_test_peer.h"
#include "platform/util/http.h"
#include "platform/util/message_util.h"

namespace Nelvor::System {
namespace {

namespace fs = std::filesystem;
using hx::testing::LogCapture;

constexpr const char* kLoadFailure =
    "Failed loading Application: The application could be incompatible. Check if there is a "
    "newer version.";

std::string envelope(const std::string& type, bool ok, const std::string& message = "") {
  return Util::HTTP::getXMLResult(type, ok ? 1 : 0, message);
}

std::string encoded(const std::string& text) {
  std::string out;
  Poco::URI::encode(text, "&=+%#?\\", out);
  return out;
}

class UserManagerPluginAdminTest : public testing::PluginFolderFixture {
 protected:
  // Logs in with the network on; every network pause of the user manager is recorded with the
  // switch as it stands during the pause.
  void start() {
    startLoggedIn();
    um_->getNetworkManager()->networkEnable(true);
    UserManagerTestPeer::setNetworkPause(*um_, [this](long ms) {
      pauses_.push_back(std::to_string(ms) +
                        (um_->getNetworkManager()->networkEnable() ? " on" : " off"));
    });
    settleEvents();
  }
  // Waits until what was posted so far has reached the recording event service (the dispatcher
  // delivers in order, so a marker posted now arrives after it) and counts only what comes later.
  void settleEvents() {
    auto marker = Util::MessageUtil::createNewEventNotifierSubscribeMessage("test", "MARK");
    Nelvor::Dispatcher()->postMessage(marker);
    for (int i = 0; i < 3000; ++i) {
      const auto all = events_.received();
      if (std::find(all.begin(), all.end(), marker) != all.end()) {
        eventsSeen_ = all.size();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the event service never received the marker";
  }
  std::string onPlugin(const std::string& operation, const std::string& path) {
    return ask(operation, "plugin=" + encoded(path));
  }
  std::vector<std::string> networkEvents() {
    std::vector<std::string> out;
    const auto all = events_.received();
    for (std::size_t i = eventsSeen_; i < all.size(); ++i) {
      const auto& m = all[i];
      if (m->getOperation() == "SIGNALEVENT") {
        out.push_back((*m)["EventNotifierService"]["EventName"].getString());
      }
    }
    return out;
  }
  std::vector<std::string> pauses_;
  std::size_t eventsSeen_ = 0;
};

const std::vector<std::string> kNetworkOffAndOn{"BOOT_NETWORK_DISABLE_EVENT",
                                                "BOOT_NETWORK_ENABLE_EVENT"};

TEST_F(UserManagerPluginAdminTest, SuspendStopsAndUnloadsAndResumeStartsAgain) {
  const fs::path good = appPlugin("good", "two_services.dll");
  const fs::path script = appPlugin("script", "");
  const fs::path idle = appPlugin("idle", "two_services.dll", true, {".suspendplugin"});
  start();
  const std::string dll = "plugins\\good\\good.dll";
  ASSERT_TRUE(loaded(dll));

  LogCapture log("UserManager");
  EXPECT_EQ(onPlugin("suspendplugin", dll), envelope("suspendplugin", true));
  EXPECT_FALSE(loaded(dll));
  EXPECT_TRUE(suspended(good));
  EXPECT_EQ(pauses_, std::vector<std::string>{"2000 off"});
  EXPECT_TRUE(um_->getNetworkManager()->networkEnable());
  EXPECT_EQ(networkEvents(), kNetworkOffAndOn);
  EXPECT_TRUE(log.Contains("Suspend plugin " + dll));

  EXPECT_EQ(onPlugin("resumeplugin", dll), envelope("resumeplugin", true));
  EXPECT_TRUE(loaded(dll));
  EXPECT_FALSE(suspended(good));
  EXPECT_TRUE(log.Contains("resume plugin " + dll));

  // Already running: the marker written meanwhile is removed all the same.
  std::ofstream(good / ".suspendplugin") << "...\n";
  EXPECT_EQ(onPlugin("resumeplugin", dll), envelope("resumeplugin", false));
  EXPECT_FALSE(suspended(good));
  EXPECT_TRUE(log.Contains("Unable to resume, because plugin is already loaded"));

  // A script plug-in by its folder path; the network is paused for it too.
  pauses_.clear();
  EXPECT_EQ(onPlugin("suspendplugin", "plugins\\script\\"), envelope("suspendplugin", true));
  EXPECT_FALSE(loaded("plugins\\script\\"));
  EXPECT_TRUE(suspended(script));
  EXPECT_EQ(pauses_, std::vector<std::string>{"2000 off"});
  EXPECT_EQ(onPlugin("resumeplugin", "plugins\\script\\"), envelope("resumeplugin", true));
  EXPECT_TRUE(loaded("plugins\\script\\"));

  // Not loaded: the unload fails and is logged, the marker is written.
  fs::remove(idle / ".suspendplugin");
  EXPECT_EQ(onPlugin("suspendplugin", "plugins\\idle\\idle.dll"), envelope("suspendplugin", true));
  EXPECT_TRUE(suspended(idle));
  EXPECT_TRUE(log.Contains("Unable to unload the plugin for suspend"));

  // With the network off there is no pause.
  um_->getNetworkManager()->networkEnable(false);
  pauses_.clear();
  settleEvents();
  EXPECT_EQ(onPlugin("suspendplugin", dll), envelope("suspendplugin", true));
  EXPECT_TRUE(pauses_.empty());
  const auto seen = networkEvents();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "BOOT_NETWORK_ENABLE_EVENT"), 0);
  EXPECT_FALSE(um_->getNetworkManager()->networkEnable());

  const auto all = activities(*um_);
  for (const char* line :
       {"2/4 two_services App Suspended", "2/4 two_services App Activated",
        "2/4 script App Suspended", "2/4 script App Activated", "2/4  App Suspended"}) {
    EXPECT_NE(std::find(all.begin(), all.end(), line), all.end()) << line;
  }
}

TEST_F(UserManagerPluginAdminTest, ResumeFailuresSuspendAgain) {
  const fs::path loadFails = appPlugin("loadfails", "mismatch.dll", true, {".suspendplugin"});
  const fs::path initFails = appPlugin("initfails", "throwing.dll", true, {".suspendplugin"});
  const fs::path startFails = appPlugin("startfails", "start_fails.dll", true, {".suspendplugin"});
  const fs::path bare = appPlugin("bare", "two_services.dll", false, {".suspendplugin"});
  start();
  LogCapture log("UserManager");
  LogCapture root("");
  const struct {
    fs::path folder;
    std::string path;
    std::string message;
    std::string activity;
    std::string trace;
  } kCases[] = {
      {loadFails, "plugins\\loadfails\\loadfails.dll", kLoadFailure,
       "3/4 Failed to load App: plugins\\loadfails\\loadfails.dll",
       "Failed to load plugin..plugins\\loadfails\\loadfails.dll"},
      {initFails, "plugins\\initfails\\initfails.dll", "",
       "3/4 Failed to load App: plugins\\initfails\\initfails.dll",
       "Failed to init plugin..plugins\\initfails\\initfails.dll"},
      {startFails, "plugins\\startfails\\startfails.dll", "",
       "3/4 Failed to load plugin: plugins\\startfails\\startfails.dll",
       "Failed to start plugin.."},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(onPlugin("resumeplugin", c.path), envelope("resumeplugin", false, c.message))
        << c.path;
    EXPECT_FALSE(loaded(c.path)) << c.path;
    EXPECT_TRUE(suspended(c.folder)) << c.path;
    EXPECT_TRUE(root.Contains(c.trace)) << c.trace;
    const auto all = activities(*um_);
    EXPECT_NE(std::find(all.begin(), all.end(), c.activity), all.end()) << c.activity;
  }
  // Without a manifest: refused, and left without its marker.
  EXPECT_EQ(onPlugin("resumeplugin", "plugins\\bare\\bare.dll"), envelope("resumeplugin", false));
  EXPECT_FALSE(suspended(bare));
  EXPECT_FALSE(loaded("plugins\\bare\\bare.dll"));
  EXPECT_TRUE(log.Contains("Plugin plugins\\bare\\bare.dll is missing a manifest. Failed Resume"));
}

TEST_F(UserManagerPluginAdminTest, PluginParameterMustNameAPluginOnDisk) {
  appPlugin("good", "two_services.dll");
  fs::create_directories(dir_.path() / "elsewhere");
  std::ofstream(dir_.path() / "elsewhere" / "x.dll") << "not a plug-in";
  start();
  const struct {
    std::string query;
    std::string logged;  // empty: nothing logged
  } kCases[] = {
      {"", ""},
      {"plugin=" + encoded("plugins\\..\\elsewhere\\x.dll"),
       "Invalid Path : plugins\\..\\elsewhere\\x.dll"},
      {"plugin=" + encoded("plugins\\good..\\good.dll"),
       "Invalid Path : plugins\\good..\\good.dll"},
      {"plugin=" + encoded("elsewhere\\x.dll"), "Invalid Path : elsewhere\\x.dll"},
      {"plugin=" + encoded("Plugins\\good\\good.dll"), "Invalid Path : Plugins\\good\\good.dll"},
      {"plugin=" + encoded("plugins\\missing\\missing.dll"),
       "Invalid Path : plugins\\missing\\missing.dll"},
      // The plug-in folder itself names no plug-in: deleting it would take them all.
      {"plugin=" + encoded("plugins\\"), "Invalid Path : plugins\\"},
      {"plugin=" + encoded("plugins\\.\\"), "Invalid Path : plugins\\.\\"},
  };
  for (const char* type : {"suspendplugin", "resumeplugin", "deleteplugin"}) {
    for (const auto& c : kCases) {
      LogCapture log("UserManager");
      EXPECT_EQ(ask(type, c.query), envelope(type, false)) << type << " " << c.query;
      if (c.logged.empty()) {
        EXPECT_TRUE(log.Lines().empty()) << c.query;
      } else {
        EXPECT_TRUE(log.Contains(c.logged)) << c.logged;
      }
    }
  }
  EXPECT_TRUE(loaded("plugins\\good\\good.dll"));
  EXPECT_TRUE(fs::exists(dir_.path() / "elsewhere" / "x.dll"));
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(UserManagerPluginAdminTest, ResumeAllBringsUpTheSuspendedApplicationPlugins) {
  const fs::path good = appPlugin("good", "two_services.dll", true, {".suspendplugin"});
  const fs::path script = appPlugin("script", "", true, {".suspendplugin"});
  const fs::path startFails = appPlugin("startfails", "start_fails.dll", true, {".suspendplugin"});
  const fs::path running = appPlugin("running", "two_services.dll");
  const fs::path bare = appPlugin("bare", "two_services.dll", false, {".suspendplugin"});
  const fs::path foreign =
      appPlugin("foreign", "two_services.dll", true, {".suspendplugin"}, "SunOS");
  makeProfile("ann", key_);
  const fs::path own = plugin(profileDir("ann") / "plugins", "own", "two_services.dll", "own.dll",
                              true, {".suspendplugin"});
  start();
  ASSERT_TRUE(loaded("plugins\\running\\running.dll"));
  const fs::path partly = appPlugin("partly", "two_services.dll", true, {".installinprogress"});

  LogCapture root("");
  EXPECT_EQ(ask("resumeallplugins"), envelope("resumeallplugins", true));
  EXPECT_TRUE(loaded("plugins\\good\\good.dll"));
  EXPECT_FALSE(suspended(good));
  EXPECT_TRUE(loaded("plugins\\script\\"));
  EXPECT_FALSE(suspended(script));
  EXPECT_FALSE(loaded("plugins\\startfails\\startfails.dll"));
  EXPECT_TRUE(suspended(startFails));
  EXPECT_TRUE(loaded("plugins\\running\\running.dll"));
  EXPECT_FALSE(suspended(running));
  EXPECT_TRUE(suspended(bare));
  EXPECT_TRUE(suspended(foreign));
  EXPECT_TRUE(suspended(own));
  EXPECT_FALSE(fs::exists(partly));
  EXPECT_TRUE(
      root.Contains("onResumeAllPlugins: Plugin plugins\\partly is partly installed, "
                    "deleting"));
  EXPECT_TRUE(root.Contains(
      "Plugin plugins\\bare is missing a manifest or has bad manifest data. Ignoring"));
  EXPECT_TRUE(
      root.Contains("Plugin Manifest plugins\\foreign doesn't meet system requirements. Ignoring"));
  const std::string completed = "------------- onResumeAllPlugins: Completed Processing Plugin : ";
  for (const char* name : {"good", "script", "running", "bare", "foreign", "partly"}) {
    EXPECT_TRUE(root.Contains(completed + "plugins\\" + name)) << name;
  }
  // A failure to come up goes on to the next entry without the closing line.
  EXPECT_FALSE(root.Contains(completed + "plugins\\startfails"));

  const auto all = activities(*um_);
  for (const char* line : {"2/4 two_services App Activated", "2/4 script App Activated",
                           "3/4 Failed to load plugin: plugins\\startfails\\startfails.dll"}) {
    EXPECT_NE(std::find(all.begin(), all.end(), line), all.end()) << line;
  }
}

TEST_F(UserManagerPluginAdminTest, DeleteRemovesThePluginFolder) {
  // A library with an uninstall action, a script plug-in, and one neither loaded nor described.
  const fs::path good = appPlugin("good", "two_services.dll");
  {
    auto meta = hx::testing::localMeta("good");
    Plugin::Manifest manifest(meta);
    manifest.getActionList().push_back(hx::testing::action("pre", "uninstall", "log", "bye"));
    ASSERT_TRUE(hx::testing::writeSigned(manifest, (good / "manifest.xml").string()));
  }
  const fs::path script = appPlugin("script", "");
  const fs::path bare = appPlugin("bare", "two_services.dll", false);
  start();

  LogCapture root("");
  EXPECT_EQ(onPlugin("deleteplugin", "plugins\\good\\good.dll"), envelope("deleteplugin", true));
  EXPECT_FALSE(fs::exists(good));
  EXPECT_FALSE(loaded("plugins\\good\\good.dll"));
  EXPECT_TRUE(root.Contains("LOG: bye"));
  EXPECT_EQ(pauses_, std::vector<std::string>{"2000 off"});
  EXPECT_EQ(networkEvents(), kNetworkOffAndOn);

  // A script plug-in is unloaded without a network pause.
  pauses_.clear();
  EXPECT_EQ(onPlugin("deleteplugin", "plugins\\script\\"), envelope("deleteplugin", true));
  EXPECT_FALSE(fs::exists(script));
  EXPECT_FALSE(loaded("plugins\\script\\"));
  EXPECT_TRUE(pauses_.empty());

  EXPECT_EQ(onPlugin("deleteplugin", "plugins\\bare\\bare.dll"), envelope("deleteplugin", true));
  EXPECT_FALSE(fs::exists(bare));

  const auto all = activities(*um_);
  for (const char* line :
       {"2/4 two_services App Uninstalled", "2/4 script App Uninstalled", "2/4  App Uninstalled"}) {
    EXPECT_NE(std::find(all.begin(), all.end(), line), all.end()) << line;
  }
}

TEST_F(UserManagerPluginAdminTest, InstallFromTheUpdateSiteLeavesThePluginSuspended) {
  const fs::path source = dir_.path() / "src" / "fresh";
  fs::create_directories(source);
  fs::copy_file(fs::path(HX_PLUGIN_FIXTURES) / "two_services.dll", source / "fresh.dll");
  std::ofstream(source / "data.txt") << "data";
  const std::string url =
      server_.publish("fresh/", source, hx::testing::localMeta("fresh"), "1.0.0.0");
  server_.publish("broken/", source, hx::testing::localMeta("broken"), "1.0.0.0");
  server_.put("broken/data.txt.gz", "not what the manifest lists");
  start();

  LogCapture log("UserManager");
  const std::string ok =
      "<commands><command><type>installplugin</type><result>1</result>"
      "</command></commands>";
  const std::string failed =
      "<commands><command><type>installplugin</type><result>0</result>"
      "</command></commands>";
  EXPECT_EQ(ask("installnewplugin", "pluginurl=" + encoded(url) + "&pluginname=fresh"), ok);
  const fs::path fresh = dir_.path() / "plugins" / "fresh";
  EXPECT_EQ(hx::testing::fileText(fresh / "data.txt"), "data");
  EXPECT_TRUE(suspended(fresh));
  EXPECT_FALSE(fs::exists(fresh / ".installinprogress"));
  EXPECT_FALSE(loaded("plugins\\fresh\\fresh.dll"));
  EXPECT_TRUE(log.Contains("Installing new plugin fresh from " + url));
  EXPECT_TRUE(log.Contains("Installed successfully!"));
  EXPECT_NE(ask("getpluginlist").find("<shortname>fresh</shortname>"), std::string::npos);
  EXPECT_NE(ask("getpluginlist").find("<suspended>yes</suspended><url></url>"), std::string::npos);
  EXPECT_EQ(onPlugin("resumeplugin", "plugins\\fresh\\fresh.dll"), envelope("resumeplugin", true));
  EXPECT_TRUE(loaded("plugins\\fresh\\fresh.dll"));

  // A download that does not match its signed manifest is not installed as good.
  EXPECT_EQ(ask("installnewplugin",
                "pluginurl=" + encoded(server_.url("broken/")) + "&pluginname=broken"),
            failed);
  EXPECT_TRUE(suspended(dir_.path() / "plugins" / "broken"));
  // Without an address: refused after the folder was made.
  EXPECT_EQ(ask("installnewplugin", "pluginurl=&pluginname=nowhere"), failed);
  EXPECT_TRUE(fs::is_directory(dir_.path() / "plugins" / "nowhere"));
  // Names that would leave the plug-in folder, and missing fields: nothing is written.
  for (const char* name : {"..", "..%5C..%5Cout", "a%2Fb", "a%5Cb", ""}) {
    EXPECT_EQ(ask("installnewplugin", "pluginurl=" + encoded(url) + "&pluginname=" + name), failed)
        << name;
  }
  EXPECT_EQ(ask("installnewplugin", "pluginname=fresh2"), failed);
  EXPECT_EQ(ask("installnewplugin", "pluginurl=" + encoded(url)), failed);
  EXPECT_FALSE(fs::exists(dir_.path() / "out"));
  EXPECT_FALSE(fs::exists(dir_.path() / "plugins" / "a"));
  EXPECT_FALSE(fs::exists(dir_.path() / "plugins" / "fresh2"));
  EXPECT_TRUE(log.Contains("Unable to Install "));

  const auto all = activities(*um_);
  for (const char* line :
       {"2/4 fresh App Installed", "3/4 Failed to install plugin: broken",
        "3/4 Failed to install plugin: nowhere", "3/4 Failed to install plugin: .."}) {
    EXPECT_NE(std::find(all.begin(), all.end(), line), all.end()) << line;
  }
}

// A multipart body of the archives at `zips`, as the browser uploads them.
std::string multipart(const std::vector<std::string>& archives) {
  std::string body;
  int n = 0;
  for (const std::string& archive : archives) {
    body += "--XyZzy\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a" +
            std::to_string(n++) + ".zip\"\r\nContent-Type: application/zip\r\n\r\n" + archive +
            "\r\n";
  }
  return body + "--XyZzy--\r\n";
}

TEST_F(UserManagerPluginAdminTest, InstallZipChecksEveryEntryBeforeWritingAny) {
  start();
  const fs::path scratch = dir_.path() / "zips";
  fs::create_directories(scratch);
  auto zip = [&](const std::vector<std::pair<std::string, std::string>>& members) {
    static int serial = 0;
    const fs::path path = scratch / ("z" + std::to_string(serial++) + ".zip");
    hx::testing::writeRawZip(path.string(), members);
    return hx::testing::fileText(path);
  };
  auto installZip = [&](const std::string& body) {
    const std::string reply = ask("installzip", "", 100, body);
    auto answer = lastAnswer();
    EXPECT_EQ((*answer)["HTTPResponse"]["Content-Type"].getString(), "text/html; charset=utf-8");
    EXPECT_EQ(answer->getFromService(), "UserManager");
    EXPECT_FALSE(fs::exists(dir_.path() / "upload.zip"));
    return reply;
  };

  // Two parts, both extracted in turn.
  EXPECT_EQ(installZip(multipart({zip({{"one/a.txt", "A"}, {"top.txt", "T"}}),
                                  zip({{"two/", ""}, {"two/b.txt", "B"}})})),
            "Zip Install OK");
  EXPECT_EQ(hx::testing::fileText(dir_.path() / "one" / "a.txt"), "A");
  EXPECT_EQ(hx::testing::fileText(dir_.path() / "top.txt"), "T");
  EXPECT_EQ(hx::testing::fileText(dir_.path() / "two" / "b.txt"), "B");

  // Refused: nothing of any part is written.
  const std::string good = zip({{"fine/ok.txt", "ok"}});
  const struct {
    std::string name;
    std::string body;
  } kCases[] = {
      {"empty body", ""},
      {"no boundary line", "garbage\r\n" + good},
      {"backslash name", multipart({zip({{"fine/ok.txt", "ok"}, {"sub\\a.txt", "x"}})})},
      {"parent piece", multipart({zip({{"fine/ok.txt", "ok"}, {"../escape.txt", "x"}})})},
      {"inner parent piece", multipart({zip({{"fine/ok.txt", "ok"}, {"a/../../x.txt", "x"}})})},
      {"backslash parent piece", multipart({zip({{"fine/ok.txt", "ok"}, {"..\\x.txt", "x"}})})},
      {"drive letter", multipart({zip({{"fine/ok.txt", "ok"}, {"C:evil.txt", "x"}})})},
      {"absolute", multipart({zip({{"fine/ok.txt", "ok"}, {"/tmp/abs.txt", "x"}})})},
      {"second part refused", multipart({good, zip({{"../escape.txt", "x"}})})},
      {"cut second part",
       multipart({good, zip({{"cut.txt", std::string(4000, 'c')}}).substr(0, 200)})},
      // Taken by the multipart reader for the end of the body, after which it offers empty
      // parts without end.
      {"body ending in a 0xff byte", multipart({good}).substr(0, multipart({good}).size() - 11) +
                                         "--XyZzy\r\nContent-Type: application/zip\xff"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(installZip(c.body), "Zip Install Failed") << c.name;
    EXPECT_FALSE(fs::exists(dir_.path() / "fine")) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "escape.txt"));
  EXPECT_FALSE(fs::exists(dir_.path() / "sub\\a.txt"));
}

}  // namespace
}  // namespace Nelvor::System
