// The update and news operations through the user manager's queue on the real dispatcher: real
// fixture plug-ins in a scratch working folder, packages published on a loopback update server,
// feeds from a loopback feed server.
#include <Poco/Event.h>
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/data/config_manager.h"
#include "platform/misc/singletons.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/patch/system_patcher.h"
#include "platform/patch/testing/update_server.h"
#include "platform/patch/update_manager.h"
#include "platform/plugin/manifest.h"
#include "platform/plugin/plugin_manager.h"
#include "platform/plugin/testing/actions.h"
#include "platform/plugin/testing/signing_keys.h"
#include "platform/plugin/testing/unload_all.h"
#include "platform/system/testing_user_manager.h"
#include "platform/system/user_manager.h"
#include "platform/testing/feed_server.h"
#include "platform/testing/http_proxy.h"
#include "platform/util/http.h"

namespace Nelvor::System {
namespace {

namespace fs = std::filesystem;
using hx::testing::fileText;
using hx::testing::LogCapture;
using testing::makeRequest;
using testing::setQuery;
using FeedReply = hx::testing::FakeFeedServer::Reply;

const fs::path kFixtures = HX_PLUGIN_FIXTURES;

std::string envelope(const std::string& type, int result, const std::string& message = "") {
  return Util::HTTP::getXMLResult(type, result, message);
}

std::string encoded(const std::string& value) {
  std::string out;
  Poco::URI::encode(value, "&=+#?%\\:/", out);
  return out;
}

// A started user manager with the profile "ann" logged in, over a scratch working folder whose
// plug-ins and core package come from the test's update server. Background plug-in updates
// pause until the test releases them.
class UserManagerUpdatesTest : public testing::UserManagerFixture {
 protected:
  void SetUp() override {
    UserManagerFixture::SetUp();
    // The process-wide user manager, which the update manager reaches, exists before the test's
    // own, which keeps the profile session.
    Nelvor::UserManager();
    manifestKey_.emplace();
    ASSERT_TRUE(events_.startup(Nelvor::Dispatcher()));
  }
  void TearDown() override {
    released_.set();
    if (um_) {
      um_->shutdown();
      um_.reset();
    }
    hx::testing::unloadAllPlugins();
    Nelvor::RequestApplicationRestart(false);
    Nelvor::RunningAsService(false);
    events_.shutdown();
    manifestKey_.reset();
    UserManagerFixture::TearDown();
  }

  void start() {
    um_ = std::make_unique<UserManager>();
    um_->init("");
    UserManagerTestPeer::setPluginUpdatePause(*um_, [this](std::chrono::milliseconds span) {
      lastPause_ = span.count();
      ++pauses_;
      released_.tryWait(30000);
    });
    ASSERT_TRUE(um_->startup(Nelvor::Dispatcher()));
    logIn(*um_);
  }

  std::string ask(const std::string& operation, const std::string& query = "", int role = 100) {
    auto request = makeRequest(operation, 70, role, "one");
    setQuery(request, query);
    auto answers = exchange({request}, 1);
    EXPECT_TRUE(answers.contains("one")) << operation << " was not answered";
    return answers["one"];
  }

  std::string value(const std::string& name) {
    return um_->getConfigManager()->getConfigValue("PROFILE", name, "(none)");
  }
  void setValue(const std::string& name, const std::string& text) {
    um_->getConfigManager()->setConfigValue("PROFILE", name, text);
  }

  fs::path source(const std::string& name, const std::map<std::string, std::string>& files) {
    const fs::path folder = dir_.path() / "sources" / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const auto& [path, text] : files) std::ofstream(folder / path, std::ios::binary) << text;
    return folder;
  }
  // Publishes the library plug-in `name` at `version` (its data.txt holding `data`); with
  // `install` it is also installed in plugins/<name>.
  void publishPlugin(const std::string& name, const std::string& version, const std::string& data,
                     bool install, const std::string& library = "two_services.dll") {
    const fs::path input = source(name + version, {{"data.txt", data}});
    fs::copy_file(kFixtures / library, input / (name + ".dll"));
    server_.publish(name + "/", input, hx::testing::localMeta(name), version);
    if (install) {
      hx::testing::installCopy(input, server_.root() / name, dir_.path() / "plugins" / name);
    }
  }
  // Publishes the core package (the working folder's core.dll) at `version`; with `install` it
  // is installed in the working folder.
  void publishCore(const std::string& version, bool install) {
    const fs::path input = source("core" + version, {{"core.dll", "core " + version}});
    server_.publish("core/", input, hx::testing::localMeta("core"), version);
    if (install) hx::testing::installCopy(input, server_.root() / "core", dir_.path());
  }

  static std::string dll(const std::string& name) {
    return "plugins\\" + name + "\\" + name + ".dll";
  }
  fs::path folder(const std::string& name) { return dir_.path() / "plugins" / name; }
  static bool loaded(const std::string& path) {
    return Nelvor::PluginManager()->isPluginLoaded(path);
  }
  bool suspended(const std::string& name) { return fs::exists(folder(name) / ".suspendplugin"); }

  // Asks for the background run's status until it reports the end.
  void waitForUpdateEnd() {
    for (int i = 0; i < 3000; ++i) {
      if (ask("startallpluginupdatestatus") == envelope("startallpluginupdatestatus", 0)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the background update did not end";
  }

  std::optional<hx::testing::ScopedManifestKey> manifestKey_;
  hx::testing::UpdateServer server_;
  testing::RecordingService events_{"EventNotifierService"};
  Poco::Event released_{Poco::Event::EVENT_MANUALRESET};
  std::atomic<int> pauses_{0};  // background runs that reached their pause
  std::atomic<long long> lastPause_{0};
  std::unique_ptr<UserManager> um_;
};

TEST_F(UserManagerUpdatesTest, OnlyTheOwnerReachesTheOperations) {
  start();
  for (const char* operation :
       {"checkupdate", "startupdate", "startpluginupdate", "startallpluginupdate",
        "startallpluginupdatestatus", "getrssfeed", "getnelvornewsupdate"}) {
    EXPECT_EQ(ask(operation, "", 30), envelope("AuthenticationFailed", 0, "Bad Role")) << operation;
  }
}

TEST_F(UserManagerUpdatesTest, CheckUpdateLooksAtCoreAndPluginsPastTheLastCheck) {
  publishCore("1.0.0.0", true);
  publishCore("2.0.0.0", false);
  publishPlugin("app", "1.0.0.0", "old", true);
  // Both checked recently: the log-in asks the server nothing.
  std::ofstream(dir_.path() / ".lastchecked") << "...\n";
  std::ofstream(folder("app") / ".lastchecked") << "...\n";
  start();
  ASSERT_TRUE(loaded(dll("app")));
  Patch::UpdateManager* updates = um_->getUpdateManager();
  EXPECT_TRUE(server_.requests().empty());

  // Nothing newer for the plug-in: the core update is found, the plug-in flag stays clear.
  EXPECT_EQ(ask("checkupdate"), envelope("checkupdate", 1));
  EXPECT_TRUE(updates->coreNeedsUpdate);
  EXPECT_FALSE(updates->pluginsNeedUpdate);
  EXPECT_EQ(server_.count("/core/manifest.xml"), 1);
  EXPECT_EQ(server_.count("/app/manifest.xml"), 1);
  // Checked, not patched.
  EXPECT_EQ(fileText(dir_.path() / "core.dll"), "core 1.0.0.0");
  EXPECT_FALSE(Nelvor::RequestApplicationRestart());

  // A newer plug-in sets its flag; the core, known to need its update, is not asked again.
  publishPlugin("app", "2.0.0.0", "new", false);
  EXPECT_EQ(ask("checkupdate"), envelope("checkupdate", 1));
  EXPECT_TRUE(updates->pluginsNeedUpdate);
  EXPECT_EQ(server_.count("/core/manifest.xml"), 1);
  EXPECT_EQ(fileText(folder("app") / "data.txt"), "old");

  // Every check failing still answers 1; the plug-in flag is cleared by the walk.
  server_.answer("/app/manifest.xml", 404);
  EXPECT_EQ(ask("checkupdate"), envelope("checkupdate", 1));
  EXPECT_FALSE(updates->pluginsNeedUpdate);
}

TEST_F(UserManagerUpdatesTest, StartUpdateSuspendsApplicationPluginsAndPatchesTheCore) {
  publishCore("1.0.0.0", true);
  publishPlugin("app", "1.0.0.0", "old", true);
  fs::create_directories(folder("appscript"));  // a script plug-in: no library of its own
  Plugin::Manifest script(hx::testing::localMeta("appscript"));
  ASSERT_TRUE(hx::testing::writeSigned(script, (folder("appscript") / "manifest.xml").string()));
  publishPlugin("system", "1.0.0.0", "sys", true, "no_exports.dll");
  start();
  ASSERT_TRUE(loaded(dll("app")));
  ASSERT_TRUE(loaded("plugins\\appscript\\"));
  ASSERT_TRUE(loaded(dll("system")));
  setValue("NeedAppUpdate", "as it was");

  // Inside a service: refused before anything happens.
  Nelvor::RunningAsService(true);
  server_.clearRequests();
  EXPECT_EQ(ask("startupdate"),
            envelope("systemupdate", 0,
                     "Update cannot be performed when running as service. Install new version!"));
  Nelvor::RunningAsService(false);
  EXPECT_FALSE(suspended("app"));
  EXPECT_EQ(value("NeedAppUpdate"), "as it was");
  EXPECT_TRUE(server_.requests().empty());

  // No core update: answered 1 without a restart, the application plug-ins suspended all the
  // same.
  {
    LogCapture log("UserManager");
    EXPECT_EQ(ask("startupdate"), envelope("systemupdate", 1));
    EXPECT_TRUE(log.Contains("---------Preparing Nelvor Update ----------- "));
    EXPECT_TRUE(log.Contains("Suspended plugin: " + dll("app")));
    EXPECT_TRUE(log.Contains("Suspended plugin: plugins\\appscript\\"));
    EXPECT_FALSE(log.Contains("Suspended plugin: " + dll("system")));
  }
  EXPECT_TRUE(suspended("app"));
  EXPECT_TRUE(suspended("appscript"));
  EXPECT_FALSE(suspended("system"));
  EXPECT_EQ(value("NeedAppUpdate"), "1");
  EXPECT_FALSE(Nelvor::RequestApplicationRestart());

  // A core patch that fails: the retry message, "NeedAppUpdate" 0, the plug-ins stay suspended.
  publishCore("2.0.0.0", false);
  server_.answer("/core/core.dll.gz", 404);
  EXPECT_EQ(ask("startupdate"),
            envelope("systemupdate", 0,
                     "You can retry update later, if update still fails, download and install "
                     "latest version."));
  EXPECT_EQ(value("NeedAppUpdate"), "0");
  EXPECT_TRUE(suspended("app"));
  EXPECT_FALSE(Nelvor::RequestApplicationRestart());

  // The patch applied: the restart is asked for.
  server_.clearAnswers();
  EXPECT_EQ(ask("startupdate"), envelope("systemupdate", 1));
  EXPECT_EQ(value("NeedAppUpdate"), "1");
  EXPECT_TRUE(Nelvor::RequestApplicationRestart());
  EXPECT_EQ(fileText(dir_.path() / "core.dll.rep"), "core 2.0.0.0");
}

TEST_F(UserManagerUpdatesTest, StartPluginUpdateUpdatesOnlyPluginsOfThePluginFolders) {
  publishPlugin("app", "1.0.0.0", "old", true);
  start();
  ASSERT_TRUE(loaded(dll("app")));
  publishPlugin("app", "2.0.0.0", "new", false);
  // The copy outside the plug-in folders that an escaping path would reach.
  fs::create_directories(dir_.path() / "elsewhere" / "app");
  fs::copy_file(folder("app") / "app.dll", dir_.path() / "elsewhere" / "app" / "app.dll");
  server_.clearRequests();

  // Outside the plug-in folders: refused by the update manager, nothing stopped or patched.
  for (const std::string& path : std::vector<std::string>{
           "elsewhere\\app\\app.dll", "plugins\\..\\elsewhere\\app\\app.dll",
           "Plugins\\app\\app.dll", (dir_.path() / "plugins" / "app" / "app.dll").string()}) {
    SCOPED_TRACE(path);
    setValue("NeedAppUpdate", "1");
    LogCapture log("UpdateManager");
    EXPECT_EQ(ask("startpluginupdate", "plugin=" + encoded(path)),
              envelope("startpluginupdate", 0));
    EXPECT_TRUE(log.Contains("Invalid Path : " + path));
    EXPECT_EQ(value("NeedAppUpdate"), "0");
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(loaded(dll("app")));
  EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere" / "app" / ".suspendplugin"));

  // Without a plug-in: the error line, nothing suspended.
  {
    LogCapture root("");
    EXPECT_EQ(ask("startpluginupdate"), envelope("startpluginupdate", 0));
    EXPECT_TRUE(root.Contains("Plugin  failed Update. Unknown Exception"));
    EXPECT_FALSE(suspended("app"));
  }

  // A plug-in of "plugins\": updated, restarted, the flag recomputed.
  um_->getUpdateManager()->pluginsNeedUpdate = true;
  EXPECT_EQ(ask("startpluginupdate", "plugin=" + encoded(dll("app"))),
            envelope("startpluginupdate", 1));
  EXPECT_EQ(fileText(folder("app") / "data.txt"), "new");
  EXPECT_TRUE(loaded(dll("app")));
  EXPECT_FALSE(um_->getUpdateManager()->pluginsNeedUpdate);

  // A new version that cannot start: answered 0 and left suspended by the update manager.
  publishPlugin("app", "3.0.0.0", "newer", false, "start_fails.dll");
  EXPECT_EQ(ask("startpluginupdate", "plugin=" + encoded(dll("app"))),
            envelope("startpluginupdate", 0));
  EXPECT_TRUE(suspended("app"));
  EXPECT_FALSE(loaded(dll("app")));
}

TEST_F(UserManagerUpdatesTest, OneBackgroundUpdateAtATimeAndNoOtherPatchingMeanwhile) {
  publishCore("1.0.0.0", true);
  publishPlugin("app", "1.0.0.0", "old", true);
  start();
  ASSERT_TRUE(loaded(dll("app")));
  publishPlugin("app", "2.0.0.0", "new", false);
  publishCore("2.0.0.0", false);

  EXPECT_EQ(ask("startallpluginupdatestatus"), envelope("startallpluginupdatestatus", 0));
  setValue("NeedAppUpdate", "1");
  EXPECT_EQ(ask("startallpluginupdate"), envelope("startallpluginupdate", 1));
  EXPECT_EQ(value("NeedAppUpdate"), "0");
  EXPECT_EQ(ask("startallpluginupdatestatus"), envelope("startallpluginupdatestatus", 1));
  // The update itself ends before the run's pause.
  for (int i = 0; i < 3000 && pauses_ == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(pauses_, 1);
  EXPECT_EQ(lastPause_, 10000);
  EXPECT_EQ(fileText(folder("app") / "data.txt"), "new");
  EXPECT_TRUE(loaded(dll("app")));

  // While the run lasts, nothing else checks or patches.
  server_.clearRequests();
  setValue("NeedAppUpdate", "1");
  EXPECT_EQ(ask("startallpluginupdate"), envelope("startallpluginupdate", 0));
  EXPECT_EQ(ask("checkupdate"), envelope("checkupdate", 0));
  EXPECT_EQ(ask("startupdate"), envelope("systemupdate", 0));
  EXPECT_EQ(ask("startpluginupdate", "plugin=" + encoded(dll("app"))),
            envelope("startpluginupdate", 0));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(suspended("app"));
  EXPECT_FALSE(um_->getUpdateManager()->coreNeedsUpdate);
  EXPECT_EQ(fileText(dir_.path() / "core.dll"), "core 1.0.0.0");

  // Once it has ended, a new run starts.
  released_.set();
  {
    LogCapture log("UserManager");
    waitForUpdateEnd();
    EXPECT_TRUE(log.Contains("**** Plugin Update Complete ****"));
  }
  publishPlugin("app", "3.0.0.0", "newer", false);
  EXPECT_EQ(ask("startallpluginupdate"), envelope("startallpluginupdate", 1));
  waitForUpdateEnd();
  EXPECT_EQ(pauses_, 2);
  EXPECT_EQ(fileText(folder("app") / "data.txt"), "newer");
  EXPECT_TRUE(loaded(dll("app")));
}

TEST_F(UserManagerUpdatesTest, CachedNewsIsHandedOutAndMarkedAsRead) {
  start();
  // No cached news.
  EXPECT_EQ(ask("getrssfeed"), "<rss></rss>");
  EXPECT_EQ(ask("getnelvornewsupdate"), envelope("nelvornews", 0));

  setValue("RSSNews", "<rss><item>A &amp; B</item></rss>");
  setValue("RSSNewsUpdated", "1");
  EXPECT_EQ(ask("getnelvornewsupdate"), envelope("nelvornews", 1));
  EXPECT_EQ(ask("getnelvornewsupdate"), envelope("nelvornews", 1));
  EXPECT_EQ(ask("getrssfeed", "feed="), "<rss><item>A &amp; B</item></rss>");
  EXPECT_EQ(value("RSSNewsUpdated"), "0");
  EXPECT_EQ(ask("getnelvornewsupdate"), envelope("nelvornews", 0));
  // Only exactly "1" counts.
  setValue("RSSNewsUpdated", "yes");
  EXPECT_EQ(ask("getnelvornewsupdate"), envelope("nelvornews", 0));
}

TEST_F(UserManagerUpdatesTest, AFeedIsFetchedOnceAndOnlyA200Counts) {
  hx::testing::FakeFeedServer feed;
  start();
  setValue("RSSNews", "<rss>cached</rss>");
  setValue("RSSNewsUpdated", "1");
  const struct {
    const char* what;
    FeedReply reply;
    std::string answer;
    bool logged;
  } kCases[] = {
      {"200", FeedReply::text("<rss><item>x</item></rss>\n", "application/rss+xml"),
       "<rss><item>x</item></rss>\n", false},
      {"200, not a feed", FeedReply::text("plain <b>text", "text/plain"), "plain <b>text", false},
      {"404", FeedReply::httpStatus(404, "<rss>missing</rss>"), "<rss></rss>", true},
      {"302",
       [&] {
         auto moved = FeedReply::httpStatus(302, "<rss>moved</rss>");
         moved.headers["Location"] = feed.url("/news/other.xml");
         return moved;
       }(),
       "<rss></rss>", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    feed.script({c.reply, FeedReply::text("<rss>followed</rss>")});
    const std::size_t before = feed.requests().size();
    LogCapture log("UserManager");
    EXPECT_EQ(ask("getrssfeed", "feed=" + encoded(feed.url() + "?lang=en&n=2")), c.answer);
    // One request, the redirect not followed.
    ASSERT_EQ(feed.requests().size(), before + 1);
    EXPECT_EQ(feed.requests().back().method, "GET");
    EXPECT_EQ(feed.requests().back().target,
              std::string(hx::testing::FakeFeedServer::kPath) + "?lang=en&n=2");
    EXPECT_EQ(log.Contains("onGetRSSFeed failed with Bad HTTP Status"), c.logged);
  }
  // The cached news is not touched by fetched feeds.
  EXPECT_EQ(value("RSSNews"), "<rss>cached</rss>");
  EXPECT_EQ(value("RSSNewsUpdated"), "1");
}

TEST_F(UserManagerUpdatesTest, AFeedThatCannotBeFetchedGivesAnEmptyFeed) {
  start();
  // A port that nobody listens on, and a text that is no URL.
  int closedPort = 0;
  {
    hx::testing::FakeFeedServer gone;
    closedPort = gone.port();
  }
  for (const std::string& feed :
       std::vector<std::string>{"http://127.0.0.1:" + std::to_string(closedPort) + "/feed",
                                std::string("no url at all")}) {
    SCOPED_TRACE(feed);
    LogCapture root("");
    EXPECT_EQ(ask("getrssfeed", "feed=" + encoded(feed)), "<rss></rss>");
    bool logged = false;
    for (const auto& line : root.Lines()) logged |= line.starts_with("Failed to get RSS feed");
    EXPECT_TRUE(logged);
  }
}

TEST_F(UserManagerUpdatesTest, AFeedGoesThroughTheProfilesProxy) {
  start();
  std::vector<std::string> seen;
  {
    hx::testing::RecordingProxy proxy("<rss>proxied</rss>");
    EXPECT_EQ(ask("getrssfeed", "feed=" + encoded("http://news.invalid")), "<rss>proxied</rss>");
    seen = proxy.targets();
  }
  EXPECT_EQ(seen, std::vector<std::string>{"http://news.invalid:80/"});
}

}  // namespace
}  // namespace Nelvor::System
