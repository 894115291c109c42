// The profile, remote-service and update machinery end to end, in one process, through the user
// manager's own managers and the plug-in API, against loopback services: the HTTPS account
// service, a device directory over HTTPS and a plain-HTTP update server.
#include <Poco/Event.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/api/forwarders.h"
#include "platform/data/activity_manager.h"
#include "platform/data/group.h"
#include "platform/data/network_manager.h"
#include "platform/data/profile_manager.h"
#include "platform/data/records.h"
#include "platform/data/testing/app_root_fixture.h"
#include "platform/data/testing/pictures.h"
#include "platform/misc/config_db.h"
#include "platform/misc/singletons.h"
#include "platform/misc/testing/zip_archive.h"
#include "platform/patch/system_patcher.h"
#include "platform/patch/testing/update_server.h"
#include "platform/patch/update_manager.h"
#include "platform/plugin/plugin_manager.h"
#include "platform/plugin/testing/actions.h"
#include "platform/plugin/testing/signing_keys.h"
#include "platform/plugin/testing/unload_all.h"
#include "platform/system/testing_singleton_session.h"
#include "platform/system/user_manager.h"
#include "platform/testing/account_service.h"
#include "platform/testing/device_directory.h"
#include "platform/util/checksums.h"
#include "platform/util/public_address.h"

namespace Nelvor::System {
namespace {

namespace fs = std::filesystem;
using hx::testing::FakeAccountService;
using hx::testing::FakeDeviceDirectory;
using hx::testing::fileText;
using Reply = FakeAccountService::Reply;

// A file that is missing or can't be opened gives an empty vector, the same as an empty file;
// waitForLines relies on this. Trailing spaces stay in the line.
std::vector<std::string> lines(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The scratch application root is also the working folder, where the core package lies and
// plug-ins are installed below "plugins\".
class EndToEndTest : public hx::testing::AppRootFixture {
 protected:
  void SetUp() override {
    AppRootFixture::SetUp();
    ::setenv("HX_PLUGIN_EVENTS", events_.c_str(), 1);
    // This domain returns in the peer ID and in the host name of the public address that the test
    // expects.
    Nelvor::UserManager()->getProfileManager()->setDomain("example.net");
    accounts_.install();
    manifestKey_.emplace();  // after the fixture's fresh settings
  }
  // Also runs after an assertion has stopped the test half-way, hence the check for a logged-in
  // profile. Plug-ins are unloaded while the profile and the event-file variable are still in
  // place, and the base fixture goes last.
  void TearDown() override {
    hx::testing::unloadAllPlugins();
    Data::ProfileManager* pm = Nelvor::UserManager()->getProfileManager();
    if (pm->isProfileLoggedIn()) pm->logoutProfile();
    // The core update sets this process-wide request; left on, it would carry over into later
    // tests.
    Nelvor::RequestApplicationRestart(false);
    manifestKey_.reset();
    ::unsetenv("HX_PLUGIN_EVENTS");
    AppRootFixture::TearDown();
  }

  // A package folder with these files, made for publishing.
  fs::path source(const std::string& name, const std::map<std::string, std::string>& files) {
    const fs::path folder = dir_.path() / "sources" / name;
    fs::create_directories(folder);
    // Paths must be plain file names, since ofstream creates no folders and a failed open goes
    // unnoticed here. Each temporary stream closes at the end of its statement, so the text is
    // written out before publishing.
    for (const auto& [path, text] : files) std::ofstream(folder / path, std::ios::binary) << text;
    return folder;
  }

  // Waits (boundedly) until the file holds a line.
  static std::vector<std::string> waitForLines(const fs::path& file) {
    // At most 500 waits of 10 ms, about 5 s. The loop ends at the first line seen; on time-out the
    // result is empty and the caller's comparison fails instead of hanging.
    for (int i = 0; i < 500 && lines(file).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines(file);
  }

  // Members are built top down and destroyed bottom up: the session outlives the servers below it,
  // and accounts_ must stand before directory_, which takes a pointer to its certificates.
  testing::SingletonSession session_;
  FakeAccountService accounts_;
  // Over HTTPS with the account service's certificates, whose CA the process trusts.
  FakeDeviceDirectory directory_{FakeDeviceDirectory::Scheme::kHttps, &accounts_.certs()};
  hx::testing::UpdateServer updates_;
  std::optional<hx::testing::ScopedManifestKey> manifestKey_;
  fs::path events_ = dir_.path() / "plugin-events.txt";
};

// One long test because the stages build on each other: the token handed out at creation signs
// later requests, and the installed plug-in and core are what the updates replace. A failed ASSERT
// ends it at once, as later stages would have nothing to work on.
TEST_F(EndToEndTest, ProfileServicesPluginsAndUpdates) {
  Data::ProfileManager* pm = Nelvor::UserManager()->getProfileManager();
  Patch::UpdateManager* updates = Nelvor::UserManager()->getUpdateManager();
  Data::NetworkManager* network = Nelvor::UserManager()->getNetworkManager();

  // A profile made against the account service, listed and logged in; its default group holds
  // its own peer.
  hx::testing::writeZip((dir_.path() / "resources.zip").string(),
                        {{"docs/names.txt", "admin, root"},
                         {"usericons/one.png", Data::Testing::makePng(32, 32)},
                         {"standard/group.png", Data::Testing::makePng(16, 16)}});
  // The reply has to be in place before createProfile sends its request. The token in it comes
  // back below, as its SHA-1 hash, in the updateemail and sendemail requests.
  accounts_.reply("createid", Reply::envelope("createid", 1, "ann-account-token"));
  Data::Profile created;
  // Comes back as annie in the profile list, at login and in the peer ID.
  created.setProfileName("Annie");
  created.setPassword(key_);
  created.setHint("a hint");
  created.setSecretQn("first pet?");
  created.setSecretAns(Util::getSHA1Hash("rex"));
  created.setDisplayName("Ann");
  created.setLocation("Lyon");
  created.setEmail("ann@mail.example");
  std::string message;
  ASSERT_TRUE(pm->createProfile(created, root_, message, false)) << message;
  ASSERT_EQ(accounts_.requests("createid").size(), 1u);
  EXPECT_NE(pm->getProfileList(root_, false).find("<profile><name>annie</name><hint>a hint</hint>"),
            std::string::npos);
  ASSERT_TRUE(pm->loginProfile("annie", key_, root_, false, message)) << message;
  ASSERT_TRUE(API::ProfileManager::isProfileLoggedIn());
  EXPECT_EQ(API::ProfileManager::getPeerID().toString(), "annie@example.net");
  std::vector<std::shared_ptr<Data::Group>> groups;
  API::GroupManager::groupCollectionGet(groups);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(API::GroupManager::getPeerGroupMemberStatus(pm->getPeerID(), groups[0]->getGroupID()),
            "O");

  // Its details and e-mail changed; the new address is registered with the account service.
  accounts_.reply("updateemail", Reply::envelope("updateemail", 1, "done"));
  Data::Profile details;
  details.setSecretQn("first pet?");
  details.setSecretAns(Util::getSHA1Hash("rex"));
  details.setDisplayName("Ann B");
  details.setLocation("Paris");
  details.setHint("a new hint");
  details.setEmail("ann.b@mail.example");
  details.setDateFormat("dd/MM/yyyy");
  ASSERT_TRUE(pm->updateProfile(details, message)) << message;
  const auto emailChanges = accounts_.requests("updateemail");
  ASSERT_EQ(emailChanges.size(), 1u);
  EXPECT_EQ(emailChanges[0].field("token"), Util::getSHA1Hash("ann-account-token"));
  EXPECT_EQ(API::ProfileManager::getProfileEmail(), "ann.b@mail.example");
  // Read back into a fresh object, so the checks see what was stored and not the values in
  // details.
  Data::Profile stored;
  ASSERT_TRUE(pm->getProfileData(stored));
  EXPECT_EQ(stored.getDisplayName(), "Ann B");
  EXPECT_EQ(stored.getLocation(), "Paris");
  EXPECT_EQ(stored.getHint(), "a new hint");
  EXPECT_EQ(API::ProfileManager::getDateFormat(), "dd/MM/yyyy");

  // An e-mail through the plug-in API, signed with the account token.
  accounts_.reply("sendemail", Reply::envelope("sendemail", 1, "Email Sent"));
  std::string error;
  ASSERT_TRUE(
      API::EmailManager::sendEmail("Ann", "friend@example.com", "Hello", "A message", "", error))
      << error;
  const auto mails = accounts_.requests("sendemail");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].field("id"), "annie");
  EXPECT_EQ(mails[0].field("token"), Util::getSHA1Hash("ann-account-token"));

  // The device announced to the directory, and the profile's public address.
  ASSERT_TRUE(Util::registerNelvor(true, "e2e", directory_.url()));
  const auto announced = directory_.requests();
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].field("plugid"), Util::getMacID());
  // Compared with the manager's own cached address, so the check isn't tied to one machine.
  EXPECT_EQ(announced[0].field("plugprivateip"), network->getCachedPrivateIP());
  EXPECT_EQ(announced[0].field("tag"), "e2e");
  // With the relay off the expected URL is the direct one, built from profile name, domain and
  // HTTP port; a port of 8080 would end it in :8080.
  network->relayEnable(false);
  EXPECT_EQ(Util::getPublicBaseURL(),
            "http://annie.example.net:" + std::to_string(pm->getHTTPPort()));

  // A plug-in offered by the update server's list, installed (suspended), resumed and loaded.
  network->networkEnable(true);
  const fs::path v1 = source("netwatch1", {{"data.txt", "first"}});
  // Both versions carry the same plug-in binary, so data.txt is what tells them apart: its text
  // appears in the init event line.
  fs::copy_file(HX_NETWORK_WATCH_PLUGIN, v1 / "netwatch.dll");
  const std::string baseURL =
      updates_.publish("netwatch/", v1, hx::testing::localMeta("netwatch"), "1.0.0.0");
  const auto arch = hx::testing::localMeta("x").Arch;
  updates_.put("pluginlist.xml",
               "<PluginList><Plugin><Name>netwatch</Name><Version>1.0.0.0"
               "</Version><OS>Linux</OS><Arch>" +
                   arch + "</Arch><BaseURL>" + baseURL + "</BaseURL></Plugin></PluginList>");
  std::vector<Plugin::Manifest::ManifestData> offered;
  updates->getInstallablePlugins(updates_.url("pluginlist.xml"), offered);
  ASSERT_EQ(offered.size(), 1u);
  ASSERT_EQ(offered[0].BaseURL, baseURL);

  // The plug-in calls take paths with backslashes, while the check on disk below finds the same
  // folder as plugins/netwatch.
  const std::string folder = "plugins\\netwatch\\";
  const std::string dll = folder + "netwatch.dll";
  Patch::SystemPatcher patcher;
  // Not set anywhere in this test, so nothing here cancels the installation.
  Poco::Event cancel(Poco::Event::EVENT_MANUALRESET);
  ASSERT_TRUE(patcher.installPlugin(folder, offered[0].BaseURL, cancel));
  EXPECT_TRUE(patcher.isPluginSuspended(folder));
  ASSERT_TRUE(patcher.resumePlugin(folder));
  Plugin::PluginManager* plugins = Nelvor::PluginManager();
  ASSERT_TRUE(plugins->loadPlugin(dll, folder, {}, error)) << error;
  ASSERT_TRUE(plugins->initPlugin(dll));
  ASSERT_TRUE(plugins->startPlugin(dll));
  // One line each from load, init and start; the trailing 1 is the network state, switched on
  // above.
  EXPECT_EQ(lines(events_), (std::vector<std::string>{"create network 1", "init first network 1",
                                                      "startup network 1"}));

  // A newer tree published: the plug-in is stopped, unloaded while the network is off for the
  // pause, patched, loaded, initialised and started again.
  const fs::path v2 = source("netwatch2", {{"data.txt", "second"}});
  fs::copy_file(HX_NETWORK_WATCH_PLUGIN, v2 / "netwatch.dll");
  updates_.publish("netwatch/", v2, hx::testing::localMeta("netwatch"), "1.1.0.0");
  // Clears the earlier events, so the list below holds those of the update alone.
  fs::remove(events_);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(updates->updatePlugin(dll));
  // The pause must last at least 2000 ms, which the test really spends; steady_clock keeps clock
  // changes out of the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2000));
  // The network is still on for shutdown, off when the old copy is destroyed and on again when the
  // new one is created: 1, 0, 1. The word second shows that the patched data.txt was read.
  EXPECT_EQ(lines(events_),
            (std::vector<std::string>{"shutdown network 1", "destroy network 0", "create network 1",
                                      "init second network 1", "startup network 1"}));
  EXPECT_TRUE(network->networkEnable());
  EXPECT_TRUE(plugins->isPluginLoaded(dll));
  EXPECT_EQ(fileText(dir_.path() / "plugins" / "netwatch" / "data.txt"), "second");

  // A core update staged for the launcher, with the restart requested; the restart starts the
  // new launcher of the working folder.
  const fs::path oldLauncher = dir_.path() / "old-launcher.txt";
  const fs::path newLauncher = dir_.path() / "new-launcher.txt";
  const fs::path core1 = source("core1", {{"core.dll", "core 1"}});
  hx::testing::writeRecordingLauncher(core1, oldLauncher);
  updates_.publish("core/", core1, hx::testing::localMeta("core"), "1.0.0.0");
  hx::testing::installCopy(core1, updates_.root() / "core", dir_.path());
  const fs::path core2 = source("core2", {{"core.dll", "core 2"}});
  hx::testing::writeRecordingLauncher(core2, newLauncher);
  updates_.publish("core/", core2, hx::testing::localMeta("core"), "2.0.0.0");

  ASSERT_TRUE(updates->checkCoreUpdate(root_, true, true));
  EXPECT_TRUE(updates->coreNeedsUpdate);
  EXPECT_TRUE(Nelvor::RequestApplicationRestart());
  // Staged, not applied: core.dll keeps its old text and the new one waits in core.dll.rep. The
  // launcher is the exception, already replaced here, so the restart below starts the new one.
  EXPECT_TRUE(fs::exists(dir_.path() / "doupdate"));
  EXPECT_TRUE(fs::exists(dir_.path() / "manifest.xml.rep"));
  EXPECT_EQ(fileText(dir_.path() / "core.dll"), "core 1");
  EXPECT_EQ(fileText(dir_.path() / "core.dll.rep"), "core 2");
  EXPECT_EQ(fileText(dir_.path() / "launcher.exe"), fileText(core2 / "launcher.exe"));
  EXPECT_TRUE(patcher.restart());
  // The launcher's line may come some time after restart() returns, hence the wait. The trailing
  // space is part of the recorded text.
  EXPECT_EQ(waitForLines(newLauncher), std::vector<std::string>{"started "});
  EXPECT_FALSE(fs::exists(oldLauncher));
}

}  // namespace
}  // namespace Nelvor::System
