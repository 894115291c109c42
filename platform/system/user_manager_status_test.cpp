// The user manager's status poll through its queue on the real dispatcher: who gets which answer,
// the owner's full document on a clock the test moves, the form token's renewal, the relay's
// grace after a log-in and the media-sync rows that the first full answer creates.
#include <Poco/Net/IPAddress.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/data/auth_key.h"
#include "platform/data/config_manager.h"
#include "platform/data/network_manager.h"
#include "platform/misc/settings.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/misc/xml_text.h"
#include "platform/patch/update_manager.h"
#include "platform/system/testing_user_manager.h"
#include "platform/util/host_addresses.h"
#include "platform/util/http.h"
#include "platform/util/public_address.h"
#include "platform/util/rotating_token.h"
#include "platform/util/system_folders.h"

namespace Nelvor::System {
namespace {

using testing::makeRequest;
using Request = UserManager::Request;

// The eight identity elements of every answer.
std::string identity(const std::string& peer, const std::string& displayName) {
  // The version texts are repeated from the handler on purpose as fixed expectations, so a change
  // there has to be made here as well. The display name is inserted as given and must already be
  // encoded.
  return "<appversion>15.90.0.36862</appversion><sdkversion>0.1.0.0</sdkversion>"
         "<baseversion>36862</baseversion><apilevel>1</apilevel><peerid>" +
         peer + "</peerid><displayname>" + displayName +
         "</displayname><OS>NELVOR_WIN32</OS><oem></oem>";
}

// The text of one element of a document; empty when absent.
std::string valueOf(const std::string& document, const std::string& name) {
  // The closing ">" belongs to the search text, so "mediasync" does not match
  // "<mediasyncstorepath>". An element that is present but empty also gives "", the same as an
  // absent one.
  const std::string open = "<" + name + ">";
  const auto begin = document.find(open);
  if (begin == std::string::npos) return "";
  const auto end = document.find("</" + name + ">", begin);
  return document.substr(begin + open.size(), end - begin - open.size());
}

// Fixture for polls against a user manager that each test creates itself. A test starts it on the
// shared dispatcher, logs a profile in where it needs one, sends polls through status(), and
// finally logs out and shuts down. The base fixture supplies the clock, which moves only when a
// test advances it, so times in the answers can be compared exactly.
class UserManagerStatusTest : public testing::UserManagerFixture {
 protected:
  void SetUp() override {
    UserManagerFixture::SetUp();
    // The public URL is built from the process-wide user manager: made first, so that the
    // test's own instance keeps the profile session.
    Nelvor::UserManager();
    // Replaces the machine's real network interfaces with one fixed address, so that the private
    // IP in the answer is the same wherever the test runs.
    Util::setInterfaceLister([] {
      return std::vector<Util::InterfaceAddresses>{
          {"eth0", {Poco::Net::IPAddress("192.168.1.20")}}};
    });
  }
  void TearDown() override {
    // The lister is shared by the whole process, so it is put back here; otherwise the made-up
    // address would reach tests that run later.
    Util::setInterfaceLister({});
    UserManagerFixture::TearDown();
  }

  // One status request, answered.
  std::string status(int source, int role, int location = Data::AuthKey::AUTH_LOCATION_LOCAL) {
    Request request = makeRequest("getsystemstatus", source, role, "status");
    // The key is set again because makeRequest takes no location, and the answer's "isremote"
    // depends on it.
    request->setAuthKey(Data::AuthKey(
        static_cast<Data::AuthKey::AuthSource>(source), static_cast<Data::AuthKey::AuthRole>(role),
        static_cast<Data::AuthKey::AuthLocation>(location), "visitor"));
    // Waits for one reply and picks it by the id "status" given to the request above.
    return exchange({request}, 1)["status"];
  }
};

// Goes through the refusals and the short answer, first without a profile and then with one logged
// in.
TEST_F(UserManagerStatusTest, CallersGetTheirAnswerOrTheirRefusal) {
  UserManager um;
  ASSERT_TRUE(um.startup(Nelvor::Dispatcher()));
  // Without a profile the peer has neither name nor address, which leaves just the "@" between
  // them, and the display name is empty.
  const std::string anonymousShort =
      "<systemstatus><status>" + identity("@", "") + "</status></systemstatus>";
  struct Case {
    int source;
    int role;
    std::string answer;
  };
  // Source 69 and role 99 lie one below the accepted 70 and 100, so they pin the limits. The last
  // row meets both and is refused only because no profile is logged in.
  const std::vector<Case> before = {
      {69, 100, Util::HTTP::getXMLResult("AuthenticationFailed", 0, "Bad Source")},
      {70, 30, anonymousShort},
      {70, 0, anonymousShort},
      {100, 0, anonymousShort},
      {70, 50, Util::HTTP::getXMLResult("AuthenticationFailed", 0, "Bad Role")},
      {70, 99, Util::HTTP::getXMLResult("AuthenticationFailed", 0, "Bad Role")},
      {70, 100,
       Util::HTTP::getXMLResult("Profile Unavailable", 0, "No Profile Available for Operation")},
  };
  // Capturing starts before the polls so that their log lines can be counted afterwards.
  hx::testing::LogCapture root("");
  for (const Case& c : before) {
    SCOPED_TRACE(std::to_string(c.source) + "/" + std::to_string(c.role));
    EXPECT_EQ(status(c.source, c.role), c.answer);
  }
  // Seven polls leave one such line, from the request with the bad source; the refusals for role
  // and profile do not log it.
  EXPECT_EQ(root.Count("Authentication Error: Nelvor::System::UserManager::OnGetSystemStatus"), 1);

  // With a profile logged in, a guest still gets only the identity, never the token.
  logIn(um);
  EXPECT_EQ(status(70, 30), "<systemstatus><status>" + identity("ann@example.net", "ann") +
                                "</status></systemstatus>");
  EXPECT_EQ(status(70, 50), Util::HTTP::getXMLResult("AuthenticationFailed", 0, "Bad Role"));
  um.getProfileManager()->logoutProfile();
  EXPECT_TRUE(um.shutdown());
}

// Compares the whole document as one string, which fixes the order and escaping of the elements as
// well as their values, and then varies single switches.
TEST_F(UserManagerStatusTest, OwnersFullAnswerOnAFixedClock) {
  makeProfile("ann", key_);
  withProfileDb("ann", key_, [](Misc::ConfigDb& db) {
    // 1500 minutes are 1 day and 1 hour. Added to the uptime set below, they give the expected
    // total of 2d 03:03:04.005.
    db.setConfigValue("PROFILE", "TOTALUPTIMEMINS", "1500");
    db.setConfigValue("PROFILE", "TOTALFILESSERVED", "42");
    db.setConfigValue("PROFILE", "TOTALFILESSERVEDSIZE", "1572864");
    db.setConfigValue("PROFILE", "AutoUpdate", "1");
    // "yes" instead of "1" shows that anything but "0" turns remote access on.
    db.setConfigValue("PROFILE", "RemoteAccess", "yes");
    db.setConfigValue("UPNP", "EnableUPnP", "1");
    db.setConfigValue("PROFILE", "NeedAppUpdate", "1");
    db.setConfigValue("PROFILE", "MediaSync", "0");
    db.setConfigValue("PROFILE", "MediaSyncStorePath", "D:\\Pics & <More>");
  });
  UserManager um;
  ASSERT_TRUE(um.startup(Nelvor::Dispatcher()));
  std::string message;
  ASSERT_TRUE(um.getProfileManager()->loginProfile("ann", key_, root_, false, message)) << message;
  um.getConfigManager()->setConfigValue("PROFILE", "NeedAppUpdate", "1");  // the log-in cleared it
  // The last argument is in microseconds: 5'000 make 5 milliseconds, the ".005" at the end of the
  // expected uptime.
  clock_->advance(Poco::Timespan(1, 2, 3, 4, 5'000));

  const std::string answer = status(70, 100);
  // Read after the poll, yet equal to the token in the answer, because the clock has not moved and
  // nothing can have renewed it.
  const std::string token = um.getFormToken()->getToken();
  const std::string serverURL = Misc::encodeXml(Util::getPublicBaseURL());
  const std::string logDir = Misc::encodeXml(root_ + "\\logs\\");
  const std::string expected =
      "<systemstatus><status>" + identity("ann@example.net", "ann") +
      "<indexingenabled>0</indexingenabled><needsupdate>0</needsupdate><iscritical>0</iscritical>"
      "<autoupdate>1</autoupdate><needspluginupdate>0</needspluginupdate>"
      "<iscriticalpluginupdate>0</iscriticalpluginupdate><currentprofile>ann</currentprofile>"
      "<uptime>1d 02:03:04.005</uptime><totaluptime>2d 03:03:04.005</totaluptime>"
      "<totalfileserved>42</totalfileserved><totalfileservedsize>1.50 MB</totalfileservedsize>"
      "<httpport>8080</httpport><udpport>" +
      std::to_string(um.getProfileManager()->getUDPPort()) +
      "</udpport><isonline>0</isonline><relayactive>0</relayactive>"
      "<relayishttps>0</relayishttps><savepassword>0</savepassword>"
      "<networkenabled>1</networkenabled><httpaccess>local</httpaccess>"
      "<remoteaccess>1</remoteaccess><isremote>0</isremote><upnpenabled>1</upnpenabled>"
      "<upnpactive>0</upnpactive><servertoken>" +
      token + "</servertoken><urlprefix>example.net</urlprefix><logdir>" + logDir +
      "</logdir><ishttps>0</ishttps><privateip>192.168.1.20</privateip>"
      "<serverurl>" +
      serverURL +
      "</serverurl><publicip></publicip>"
      "<continueupdate>1</continueupdate><mediasync>0</mediasync>"
      "<mediasyncstorepath>D:\\Pics &amp; &lt;More&gt;</mediasyncstorepath>"
      "</status></systemstatus>";
  EXPECT_EQ(answer, expected);
  EXPECT_EQ(token.size(), 36u);

  // The update pairs: a critical flag shows only with a needed update.
  um.getUpdateManager()->coreUpdateCritical = true;
  um.getUpdateManager()->pluginUpdateCritical = true;
  std::string flags = status(70, 100);
  EXPECT_EQ(valueOf(flags, "iscritical"), "0");
  EXPECT_EQ(valueOf(flags, "iscriticalpluginupdate"), "0");
  um.getUpdateManager()->coreNeedsUpdate = true;
  um.getUpdateManager()->pluginsNeedUpdate = true;
  flags = status(70, 100);
  // The two flags are joined into one text: "11" means needed and critical, and "10" further down
  // means needed only.
  EXPECT_EQ(valueOf(flags, "needsupdate") + valueOf(flags, "iscritical"), "11");
  EXPECT_EQ(valueOf(flags, "needspluginupdate") + valueOf(flags, "iscriticalpluginupdate"), "11");
  um.getUpdateManager()->coreUpdateCritical = false;
  flags = status(70, 100);
  EXPECT_EQ(valueOf(flags, "needsupdate") + valueOf(flags, "iscritical"), "10");

  // Remote is location 0 or 50; the other switches follow the network manager.
  const std::vector<std::pair<int, std::string>> locations = {
      {0, "1"}, {50, "1"}, {70, "0"}, {100, "0"}};
  for (const auto& [location, remote] : locations) {
    EXPECT_EQ(valueOf(status(70, 100, location), "isremote"), remote) << location;
  }
  um.getNetworkManager()->HTTPAccess(Defs::HTTP_ACCESS_ALL);
  EXPECT_EQ(valueOf(status(70, 100), "httpaccess"), "all");
  um.getNetworkManager()->HTTPAccess(Defs::HTTP_ACCESS_NONE);
  // The document knows only "all" and "local", so HTTP_ACCESS_NONE is reported as "local" too.
  EXPECT_EQ(valueOf(status(70, 100), "httpaccess"), "local");

  um.getProfileManager()->logoutProfile();
  EXPECT_TRUE(um.shutdown());
}

TEST_F(UserManagerStatusTest, ALogFolderWithAnAmpersandIsEscaped) {
  const std::string odd = (dir_.path() / "a&b").string();
  // The folder is set before the user manager is created and the profile logged in, so the log
  // folder of the session lies below "a&b".
  Nelvor::Settings()->getConfig()->init(odd);
  UserManager um;
  ASSERT_TRUE(um.startup(Nelvor::Dispatcher()));
  logIn(um);
  EXPECT_EQ(valueOf(status(70, 100), "logdir"), Misc::encodeXml(odd + "\\logs\\"));
  // The check above uses the same encoder as the handler and would pass even if it escaped
  // nothing; this one looks for the escaped text itself.
  EXPECT_NE(valueOf(status(70, 100), "logdir").find("a&amp;b"), std::string::npos);
  um.getProfileManager()->logoutProfile();
  EXPECT_TRUE(um.shutdown());
}

// Follows three tokens through two renewals. At any time the current token and the one before it
// are valid, so a form opened just before a renewal can still be sent.
TEST_F(UserManagerStatusTest, ServerTokenRenewsAfterTenMinutesAndStaysValidOneRenewalMore) {
  UserManager um;
  ASSERT_TRUE(um.startup(Nelvor::Dispatcher()));
  logIn(um);
  const std::string first = valueOf(status(70, 100), "servertoken");
  ASSERT_FALSE(first.empty());
  // At exactly 600 seconds the token stays the same; one second more and the next owner's poll
  // renews it.
  clock_->advanceSeconds(600);
  EXPECT_EQ(valueOf(status(70, 100), "servertoken"), first);
  clock_->advanceSeconds(1);
  const std::string second = valueOf(status(70, 100), "servertoken");
  EXPECT_NE(second, first);
  // Guests never see it, and their polls renew nothing.
  clock_->advanceSeconds(601);
  EXPECT_EQ(valueOf(status(70, 30), "servertoken"), "");
  // The second token is overdue by now, but the guest's poll did not replace it, so the first is
  // still the previous one and valid.
  EXPECT_TRUE(um.getFormToken()->isValid(first));
  EXPECT_TRUE(um.getFormToken()->isValid(second));

  const std::string third = valueOf(status(70, 100), "servertoken");
  EXPECT_NE(third, second);
  EXPECT_TRUE(um.getFormToken()->isValid(second));
  EXPECT_TRUE(um.getFormToken()->isValid(third));
  // The third token made the second the previous one, and with that the first is dropped.
  EXPECT_FALSE(um.getFormToken()->isValid(first));
  um.getProfileManager()->logoutProfile();
  EXPECT_TRUE(um.shutdown());
}

TEST_F(UserManagerStatusTest, EnabledRelayCountsAsActiveForAMinuteAfterLogIn) {
  UserManager um;
  ASSERT_TRUE(um.startup(Nelvor::Dispatcher()));
  logIn(um);
  Data::NetworkManager* network = um.getNetworkManager();
  // The log-in operation sets the time; before any, the construction time counts.
  struct Case {
    // Time since the log-in, not since the row before, so the rows must be in rising order.
    long long secondsSinceLogIn;
    bool enabled;
    bool active;
    std::string relay;
  };
  // 59 and 60 stand on either side of the limit: the first still counts as active, the second does
  // not. The last two rows show that a connected relay reads "1" long after the grace, even when
  // it is not enabled.
  const std::vector<Case> cases = {
      {0, false, false, "0"},  {0, true, false, "1"},    {30, true, false, "1"},
      {59, true, false, "1"},  {60, true, false, "0"},   {61, true, false, "0"},
      {3600, true, true, "1"}, {3600, false, true, "1"},
  };
  long long elapsed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.secondsSinceLogIn) + (c.enabled ? " enabled" : "") +
                 (c.active ? " active" : ""));
    // Moves the clock only by the difference from the row before, for example by 1 second from 59
    // to 60.
    clock_->advanceSeconds(c.secondsSinceLogIn - elapsed);
    elapsed = c.secondsSinceLogIn;
    network->relayEnable(c.enabled);
    network->relayActive(c.active);
    EXPECT_EQ(valueOf(status(70, 100), "relayactive"), c.relay);
  }
  um.getProfileManager()->logoutProfile();
  EXPECT_TRUE(um.shutdown());
}

// Checks that the first owner's poll writes the media-sync rows, that a guest's poll does not, and
// that later answers report the stored rows instead of the defaults.
TEST_F(UserManagerStatusTest, FirstFullAnswerTurnsMediaSyncOn) {
  UserManager um;
  ASSERT_TRUE(um.startup(Nelvor::Dispatcher()));
  logIn(um);
  Data::ConfigManager* config = um.getConfigManager();
  // The test rests on a fresh profile without this row; if it existed, the handler would only read
  // it.
  ASSERT_FALSE(config->doesConfigExist("PROFILE", "MediaSync"));
  // A guest's poll creates nothing.
  status(70, 30);
  EXPECT_FALSE(config->doesConfigExist("PROFILE", "MediaSync"));

  const std::string path = Util::selectDefaultMediaSyncStorePath();
  std::string answer = status(70, 100);
  EXPECT_EQ(valueOf(answer, "mediasync"), "1");
  EXPECT_EQ(valueOf(answer, "mediasyncstorepath"), Misc::encodeXml(path));
  EXPECT_EQ(config->getConfigValue("PROFILE", "MediaSync", ""), "1");
  // The stored path is the plain one, while the document above holds its encoded form. The
  // fallback "unset" would give away a row that was never written.
  EXPECT_EQ(config->getConfigValue("PROFILE", "MediaSyncStorePath", "unset"), path);

  // Later answers read the rows back.
  config->setConfigValue("PROFILE", "MediaSync", "0");
  config->setConfigValue("PROFILE", "MediaSyncStorePath", "E:\\Phone");
  answer = status(70, 100);
  EXPECT_EQ(valueOf(answer, "mediasync"), "0");
  EXPECT_EQ(valueOf(answer, "mediasyncstorepath"), "E:\\Phone");
  // Only "0" turns media sync off, so a text such as "yes" is reported as "1".
  config->setConfigValue("PROFILE", "MediaSync", "yes");
  EXPECT_EQ(valueOf(status(70, 100), "mediasync"), "1");
  um.getProfileManager()->logoutProfile();
  EXPECT_TRUE(um.shutdown());
}

}  // namespace
}  // namespace Nelvor::System
