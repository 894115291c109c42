// The user manager's plug-in lists through the dispatcher: the installed plug-ins of both
// plug-in folders with their update offers, the catalogue of the loopback update server, the
// launch list for guests and the icons with their fall-backs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/data/profile_manager.h"
#include "platform/data/variant.h"
#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/misc/testing/zip_archive.h"
#include "platform/patch/update_manager.h"
#include "platform/plugin/manifest.h"
#include "platform/plugin/testing/actions.h"
#include "platform/plugin/testing/signing_keys.h"
#include "platform/system/testing/user_manager_plugin_fixture.h"
#include "platform/util/http.h"

namespace Nelvor::System {
namespace {

namespace fs = std::filesystem;
using hx::testing::LogCapture;

class UserManagerPluginListsTest : public testing::PluginFolderFixture {
 protected:
  // The element of a plug-in with the fixture's plain manifest and no update offered.
  static std::string plainElement(const std::string& folder, const std::string& name,
                                  const std::string& path, const std::string& suspended,
                                  const std::string& url) {
    return "<plugin> <name>" + name + "</name> <shortname>" + name + "</shortname><displayname>" +
           name + "</displayname><pluginpath>" + folder + name + "</pluginpath><vendor></vendor>" +
           "<path>" + path + "</path><description></description><localversion>1.0.0.0" +
           "</localversion><remoteversion>1.0.0.0</remoteversion><iscritical>no</iscritical>" +
           "<minversionrequired></minversionrequired><caninstall>no</caninstall><homepageurl>" +
           "</homepageurl><suspended>" + suspended + "</suspended><url>" + url + "</url></plugin>";
  }
  static std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
      ++n;
    return n;
  }
};

TEST_F(UserManagerPluginListsTest, ListsThePluginsOfBothFoldersAndSuspendsTheIdleOnes) {
  appPlugin("good", "two_services.dll");
  appPlugin("script", "");
  appPlugin(".dotted", "two_services.dll");
  const fs::path partly = appPlugin("partly", "two_services.dll", true, {".installinprogress"});
  appPlugin("bare", "two_services.dll", false);
  const fs::path foreign = appPlugin("foreign", "two_services.dll", true, {}, "SunOS");
  appPlugin("resting", "two_services.dll", true, {".suspendplugin"});
  std::ofstream(dir_.path() / "plugins" / "readme.txt") << "not a plug-in";
  makeProfile("ann", key_);
  plugin(profileDir("ann") / "plugins", "own", "two_services.dll", "own.dll");
  startLoggedIn();
  // Installed after the log-in: neither loaded nor suspended.
  const fs::path idle = appPlugin("idle", "two_services.dll");
  fs::create_directories(partly);  // the log-in deleted it
  std::ofstream(partly / ".installinprogress") << "...\n";
  Plugin::Manifest partlyManifest(hx::testing::localMeta("partly"));
  ASSERT_TRUE(hx::testing::writeSigned(partlyManifest, (partly / "manifest.xml").string()));

  const std::string profilePlugins = um_->getProfileManager()->getProfilePluginsDir();
  LogCapture log("UserManager");
  const std::string list = ask("getpluginlist");
  ASSERT_TRUE(list.starts_with("<plugins><plugin> ")) << list;
  ASSERT_TRUE(list.ends_with("</plugin></plugins>")) << list;
  EXPECT_EQ(count(list, "<plugin> "), 6u) << list;  // good, script, foreign, resting, idle, own
  EXPECT_NE(list.find(plainElement("plugins\\", "good", "plugins\\good\\good.dll", "no",
                                   "/plugins/two_services")),
            std::string::npos)
      << list;
  EXPECT_NE(list.find(plainElement("plugins\\", "script", "plugins\\script\\", "no", "")),
            std::string::npos)
      << list;
  // Requirements play no part in the listing; not loaded, so it is suspended now.
  EXPECT_NE(
      list.find(plainElement("plugins\\", "foreign", "plugins\\foreign\\foreign.dll", "no", "")),
      std::string::npos)
      << list;
  EXPECT_TRUE(suspended(foreign));
  EXPECT_NE(
      list.find(plainElement("plugins\\", "resting", "plugins\\resting\\resting.dll", "yes", "")),
      std::string::npos)
      << list;
  EXPECT_NE(list.find(plainElement("plugins\\", "idle", "plugins\\idle\\idle.dll", "no", "")),
            std::string::npos)
      << list;
  EXPECT_TRUE(suspended(idle));
  // The profile's plug-ins come after the application's.
  const std::size_t own = list.find(plainElement(
      profilePlugins, "own", profilePlugins + "own\\own.dll", "no", "/plugins/two_services"));
  ASSERT_NE(own, std::string::npos) << list;
  EXPECT_GT(own, list.find("<pluginpath>plugins\\good</pluginpath>"));
  // Left out: dotted, partly installed (and not deleted), without manifest, plain files.
  for (const char* absent : {"dotted", "partly", "bare", "readme"}) {
    EXPECT_EQ(list.find(absent), std::string::npos) << absent;
  }
  EXPECT_TRUE(fs::exists(partly));
  EXPECT_TRUE(
      log.Contains("------------- Patcher: Completed: Skipping Invalid Path : plugins\\.dotted"));
  EXPECT_TRUE(log.Contains(
      "------------- Patcher: Completed: Skipping Partly Installed Plugin : plugins\\partly"));
  EXPECT_TRUE(log.Contains(
      "------------- Patcher: Completed: Skipping Bad Manifest in Path : plugins\\bare"));
  EXPECT_TRUE(log.Contains(
      "------------- Patcher: Missing Plugin, must be a script Plugin : plugins\\script"));

  // The next listing sees the suspension.
  const std::string again = ask("getpluginlist");
  EXPECT_NE(again.find(plainElement("plugins\\", "idle", "plugins\\idle\\idle.dll", "yes", "")),
            std::string::npos)
      << again;
}

TEST_F(UserManagerPluginListsTest, EmptyFoldersListNothing) {
  startLoggedIn();
  EXPECT_EQ(ask("getpluginlist"), "<plugins></plugins>");
  fs::create_directories(dir_.path() / "plugins");
  EXPECT_EQ(ask("getpluginlist"), "<plugins></plugins>");
}

TEST_F(UserManagerPluginListsTest, ElementsEscapeManifestTextsAndShowUpdateOffers) {
  // Texts that need escaping, in a script plug-in.
  const fs::path fancy = dir_.path() / "plugins" / "fancy";
  fs::create_directories(fancy);
  auto meta = hx::testing::localMeta("A&B");
  meta.DisplayName = "<Fancy>";
  meta.Vendor = "\"V\" & 'W'";
  meta.Description = "line\x01";
  meta.HomePageURL = "http://h/?a=1&b=2";
  meta.CompatibleVersion = "0.1.0.0";
  meta.AppURL = "/app?x=1&y=2";
  Plugin::Manifest fancyManifest(meta);
  ASSERT_TRUE(hx::testing::writeSigned(fancyManifest, (fancy / "manifest.xml").string()));

  // A plug-in at 1.0 with a critical 2.0 on the update server.
  const fs::path source = dir_.path() / "src" / "upd";
  fs::create_directories(source);
  fs::copy_file(fs::path(HX_PLUGIN_FIXTURES) / "two_services.dll", source / "upd.dll");
  server_.publish("upd/", source, hx::testing::localMeta("upd"), "1.0.0.0");
  hx::testing::installCopy(source, server_.root() / "upd", dir_.path() / "plugins" / "upd");
  auto critical = hx::testing::localMeta("upd");
  critical.Critical = true;
  server_.publish("upd/", source, critical, "2.0.0.0");
  startLoggedIn();

  const std::string list = ask("getpluginlist");
  EXPECT_NE(list.find("<plugin> <name>A&amp;B</name> <shortname>fancy</shortname>"
                      "<displayname>&lt;Fancy&gt;</displayname><pluginpath>plugins\\fancy"
                      "</pluginpath><vendor>&quot;V&quot; &amp; &apos;W&apos;</vendor><path>"
                      "plugins\\fancy\\</path><description>line&#x01;</description>"
                      "<localversion>1.0.0.0</localversion><remoteversion>1.0.0.0"
                      "</remoteversion><iscritical>no</iscritical><minversionrequired>0.1.0.0"
                      "</minversionrequired><caninstall>no</caninstall><homepageurl>"
                      "http://h/?a=1&amp;b=2</homepageurl><suspended>no</suspended><url>"
                      "/app?x=1&amp;y=2</url></plugin>"),
            std::string::npos)
      << list;
  EXPECT_NE(list.find("<path>plugins\\upd\\upd.dll</path><description></description>"
                      "<localversion>1.0.0.0</localversion><remoteversion>2.0.0.0"
                      "</remoteversion><iscritical>yes</iscritical><minversionrequired>"
                      "</minversionrequired><caninstall>yes</caninstall>"),
            std::string::npos)
      << list;

  // While the core needs an update, no plug-in update is offered.
  um_->getUpdateManager()->coreNeedsUpdate = true;
  const std::string held = ask("getpluginlist");
  EXPECT_NE(held.find("<path>plugins\\upd\\upd.dll</path><description></description>"
                      "<localversion>1.0.0.0</localversion><remoteversion>1.0.0.0"
                      "</remoteversion><iscritical>no</iscritical><minversionrequired>"
                      "</minversionrequired><caninstall>no</caninstall>"),
            std::string::npos)
      << held;
}

TEST_F(UserManagerPluginListsTest, CatalogueListsWhatIsNotInstalled) {
  // Without a catalogue address: no network access.
  startLoggedIn();
  LogCapture log("UserManager");
  EXPECT_EQ(ask("getnewpluginlist"), "<plugins></plugins>");
  EXPECT_TRUE(log.Contains("LoadURL: Invalid Plugin List URL specified."));
  EXPECT_TRUE(server_.requests().empty());
  um_->shutdown();
  um_.reset();

  appPlugin("have", "two_services.dll");
  auto entry = [](const std::string& name, const std::string& description) {
    return "<Plugin><Name>" + name + "</Name><DisplayName>" + name + " shown</DisplayName>" +
           "<BaseURL>http://u/" + name + "/</BaseURL><HomePageURL>http://h/" + name +
           "</HomePageURL><Version>2.0.0.0</Version><CompatibleVersion>0.1.0.0"
           "</CompatibleVersion><OS>Linux</OS><Arch>x86_64</Arch><Runtime>native</Runtime>"
           "<Vendor>V &amp; W</Vendor><Description>" +
           description + "</Description></Plugin>";
  };
  server_.put("pluginlist.xml", "<PluginList>" + entry("new", "&lt;b&gt;") + entry("have", "") +
                                    entry("second", "two") + "</PluginList>");
  // config.xml of the working folder names the catalogue.
  Data::VariantRow config;
  config["PluginListURL"] = Data::VariantField(server_.url("pluginlist.xml"));
  ASSERT_TRUE(config.write((dir_.path() / "config.xml").string()));
  Nelvor::Settings()->getConfig()->init(root_);
  startLoggedIn();
  EXPECT_EQ(ask("getnewpluginlist"),
            "<plugins><plugin><baseurl>http://u/new/</baseurl><version>2.0.0.0</version>"
            "<minversion>0.1.0.0</minversion><homepageurl>http://h/new</homepageurl><name>new"
            "</name><displayname>new shown</displayname><description>&lt;b&gt;</description>"
            "<vendor>V &amp; W</vendor><caninstall>yes</caninstall></plugin>"
            "<plugin><baseurl>http://u/second/</baseurl><version>2.0.0.0</version>"
            "<minversion>0.1.0.0</minversion><homepageurl>http://h/second</homepageurl><name>"
            "second</name><displayname>second shown</displayname><description>two"
            "</description><vendor>V &amp; W</vendor><caninstall>yes</caninstall></plugin>"
            "</plugins>");

  server_.answer("/pluginlist.xml", 500);
  EXPECT_EQ(ask("getnewpluginlist"), "<plugins></plugins>");
}

TEST_F(UserManagerPluginListsTest, LaunchListServesGuestsWhileAProfileIsLoggedIn) {
  appPlugin("good", "two_services.dll");
  UserManager um;
  um.init("");
  ASSERT_TRUE(um.startup(Nelvor::Dispatcher()));
  const std::string noProfile = ask("getpluginlaunchlist", "", 30);
  EXPECT_NE(noProfile.find("<type>Profile Unavailable</type><result>0</result>"), std::string::npos)
      << noProfile;
  logIn(um);
  const std::string expected = Nelvor::PluginManager()->getPluginLaunchList();
  EXPECT_NE(expected.find("plugins\\good\\good.dll"), std::string::npos) << expected;
  EXPECT_EQ(ask("getpluginlaunchlist", "", 30), expected);
  EXPECT_EQ(ask("getpluginlaunchlist", "", 100), expected);
  const std::string anonymous = ask("getpluginlaunchlist", "", 0);
  EXPECT_NE(anonymous.find("<type>AuthenticationFailed</type><result>0</result>"),
            std::string::npos)
      << anonymous;
  // The other lists are the owner's.
  const std::string guestList = ask("getpluginlist", "", 30);
  EXPECT_NE(guestList.find("<type>AuthenticationFailed</type><result>0</result>"),
            std::string::npos)
      << guestList;
  um.shutdown();
}

TEST_F(UserManagerPluginListsTest, IconsFallBackToTheDefaultImage) {
  const fs::path good = appPlugin("good", "two_services.dll");
  std::ofstream(good / "icon.gif", std::ios::binary) << "GIF89a medium";
  std::ofstream(good / "iconbg.gif", std::ios::binary) << "GIF89a small";
  const fs::path odd = appPlugin("odd(1)", "");
  std::ofstream(odd / "icon.gif", std::ios::binary) << "GIF89a odd";
  hx::testing::writeZip((dir_.path() / "resources.zip").string(),
                        {{"standard/nelvor.png", "PNG default"}});
  fs::create_directories(dir_.path() / "elsewhere");
  std::ofstream(dir_.path() / "elsewhere" / "icon.gif", std::ios::binary) << "GIF89a elsewhere";
  startLoggedIn();

  LogCapture log("UserManager");
  const std::map<std::string, std::string> cases = {
      {"pluginpath=plugins%5Cgood&type=small", "GIF89a small"},
      {"pluginpath=plugins%5Cgood&type=medium", "GIF89a medium"},
      {"pluginpath=plugins/good&type=large", "GIF89a medium"},
      {"pluginpath=plugins%5Cgood", "GIF89a medium"},
      {"pluginpath=plugins%5Cmissing", "Error: Cannot find file..."},
      // Sanitising changes the name, so the file is not found.
      {"pluginpath=plugins%5Codd(1)", "Error: Cannot find file..."},
      {"pluginpath=elsewhere", "PNG default"},
      {"pluginpath=plugins%5C..%5Celsewhere", "PNG default"},
      {"pluginpath=plugins%5Cgood..", "PNG default"},
      {"pluginpath=", "PNG default"},
      {"type=small", "PNG default"},
  };
  for (const auto& [query, body] : cases) {
    EXPECT_EQ(ask("getpluginicon", query), body) << query;
    auto answer = lastAnswer();
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ((*answer)["HTTPResponse"]["Status"].getInt(), 200) << query;
    EXPECT_EQ(answer->getFromService(), "") << query;
  }
  EXPECT_EQ((*lastAnswer())["HTTPResponse"]["Content-Type"].getString(), "image/png");
  ask("getpluginicon", "pluginpath=plugins%5Cgood");
  EXPECT_EQ((*lastAnswer())["HTTPResponse"]["Content-Type"].getString(), "image/gif");
  EXPECT_TRUE(log.Contains("Exception pluginpath"));
}

}  // namespace
}  // namespace Nelvor::System
