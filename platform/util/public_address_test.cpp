/*
 * Checks how the public base URL is put together and where the device identifier comes from. The
 * URL rules are first run as a table on publicBaseURL, which needs nothing but the facts passed
 * in. A later fixture logs a profile in and goes through getPublicBaseURL, so that settings,
 * profile manager and network manager supply those facts. The identifier tests use the fixture's
 * ini database and depend on the order of their calls, since a value kept by one call is read by
 * the next.
 */
#include "platform/util/public_address.h"

#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/data/network_manager.h"
#include "platform/data/profile_manager.h"
#include "platform/data/testing/app_root_fixture.h"
#include "platform/data/variant.h"
#include "platform/misc/ini_config_manager.h"
#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"
#include "platform/system/testing_singleton_session.h"
#include "platform/system/user_manager.h"

namespace Nelvor::Util {
namespace {

using detail::PublicAddressFacts;

TEST(PublicBaseURLTest, SchemeHostAndPortFromTheFacts) {
  // The part from '~' up to '@' must not reach the host: this peer gives alice.example.net.
  const Data::PeerID peer("alice~laptop@example.net");
  struct Case {
    const char* what;
    PublicAddressFacts facts;
    std::string url;
  };
  // The facts are listed as custom URL, peer, relay enabled, relay over HTTPS, web access over
  // HTTPS, port. A port is dropped only beside its own scheme, so HTTPS on 80 keeps ":80" and HTTP
  // on 443 keeps ":443".
  const Case cases[] = {
      {"custom URL as it is",
       {"https://files.example.org/x/", peer, true, true, true, 8080},
       "https://files.example.org/x/"},
      {"HTTPS on 443", {"", peer, false, false, true, 443}, "https://alice.example.net"},
      {"HTTP on 80", {"", peer, false, false, false, 80}, "http://alice.example.net"},
      {"HTTPS on 80", {"", peer, false, false, true, 80}, "https://alice.example.net:80"},
      {"HTTP on 443", {"", peer, false, false, false, 443}, "http://alice.example.net:443"},
      {"HTTP on another port",
       {"", peer, false, false, false, 10001},
       "http://alice.example.net:10001"},
      {"relay over HTTPS, no port",
       {"", peer, true, true, false, 10001},
       "https://alice.example.net"},
      {"relay over HTTP, whatever the web access",
       {"", peer, true, false, true, 443},
       "http://alice.example.net"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::publicBaseURL(c.facts), c.url) << c.what;
}

TEST(PublicBaseURLTest, TheBuiltInDirectoryIsUnderTheReservedDomain) {
  const Poco::URI uri(kDefaultDeviceDirectoryURL);
  EXPECT_EQ(uri.getScheme(), "https");
  // Names under .invalid are reserved and never resolve in public DNS, so the built-in address
  // cannot reach a real host.
  EXPECT_TRUE(uri.getHost().ends_with(".invalid")) << uri.getHost();
  EXPECT_EQ(uri.getPathAndQuery(), "/api/ip/init.php");
}

class DeviceIdentifierTest : public hx::testing::AppRootFixture {};

TEST_F(DeviceIdentifierTest, HardwareAddressElseOneKeptIdentifier) {
  Misc::IniConfigManager* ini = ini_.get();
  EXPECT_EQ(detail::deviceIdentifier("02:00:00:aa:bb:cc", ini), "02:00:00:aa:bb:cc");
  // A hardware address must leave the ini database untouched; otherwise the next step would find a
  // kept value instead of making one.
  EXPECT_FALSE(ini->doesConfigExist("Settings", "GENPLUGID"));

  const std::string made = detail::deviceIdentifier("", ini);
  Poco::UUID uuid;
  ASSERT_TRUE(uuid.tryParse(made)) << made;
  // Version 4, the random kind, carries no hardware address or time.
  EXPECT_EQ(uuid.version(), Poco::UUID::UUID_RANDOM);
  EXPECT_EQ(ini->getConfigValue("Settings", "GENPLUGID", ""), made);
  EXPECT_EQ(detail::deviceIdentifier("", ini), made);

  // A kept value is returned as it stands, even when it is not a UUID.
  ini->setConfigValue("Settings", "GENPLUGID", "kept-id");
  EXPECT_EQ(detail::deviceIdentifier("", ini), "kept-id");
  // Without an ini database every call makes a new one.
  EXPECT_NE(detail::deviceIdentifier("", nullptr), detail::deviceIdentifier("", nullptr));
}

class PublicAddressTest : public hx::testing::AppRootFixture {
 protected:
  void TearDown() override {
    Nelvor::Settings()->getConfigEx()->setValue("SSLAccess", Data::VariantField(false));
    Data::ProfileManager* pm = Nelvor::UserManager()->getProfileManager();
    // A test that stopped before its login has no profile to log out.
    if (pm->isProfileLoggedIn()) pm->logoutProfile();
    AppRootFixture::TearDown();
  }
  System::testing::SingletonSession session_;
};

// One login is taken through four states: direct HTTP, direct HTTPS, relay over HTTP and relay
// over HTTPS. Each state builds on the settings left by the one before.
TEST_F(PublicAddressTest, TheLoggedInProfilesAddressThroughWebAccessOrRelay) {
  makeProfile("pub", "k3y");
  Data::ProfileManager* pm = Nelvor::UserManager()->getProfileManager();
  Data::NetworkManager* network = Nelvor::UserManager()->getNetworkManager();
  std::string message;
  ASSERT_TRUE(pm->loginProfile("pub", "k3y", root_, false, message)) << message;
  network->relayEnable(false);
  const int port = pm->getHTTPPort();
  // On a default port the URL would carry no port, and the expected texts below would be wrong.
  ASSERT_NE(port, 80);
  ASSERT_NE(port, 443);

  EXPECT_EQ(getPublicBaseURL(), "http://pub.example.net:" + std::to_string(port));
  // The web access's HTTPS mode is the profile manager's.
  Nelvor::Settings()->getConfigEx()->setValue("SSLAccess", Data::VariantField(true));
  ASSERT_TRUE(pm->isHTTPS());
  EXPECT_EQ(getPublicBaseURL(), "https://pub.example.net:" + std::to_string(port));

  network->relayEnable(true);
  // The web access still runs over HTTPS here, so the expected http shows that the relay's own
  // scheme decides.
  network->relayIsHTTPS(false);
  EXPECT_EQ(getPublicBaseURL(), "http://pub.example.net");
  network->relayIsHTTPS(true);
  EXPECT_EQ(getPublicBaseURL(), "https://pub.example.net");
}

}  // namespace
}  // namespace Nelvor::Util
