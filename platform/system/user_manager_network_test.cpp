// The user manager's network and relay operations through its queue on the real dispatcher: the
// switches in configex.xml and in the profile, the messages to the relay service and the events,
// the relay status with its remaining time, and the address list.
#include <Poco/DateTimeFormatter.h>
#include <Poco/Net/NetException.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/data/auth_key.h"
#include "platform/data/config_manager.h"
#include "platform/data/network_manager.h"
#include "platform/data/variant.h"
#include "platform/misc/settings.h"
#include "platform/system/testing/user_manager_owner_fixture.h"
#include "platform/util/host_addresses.h"
#include "platform/util/http.h"

namespace Nelvor::System {
namespace {

using testing::RecordingService;

std::string envelope(const std::string& type, int result, const std::string& message = "") {
  return Util::HTTP::getXMLResult(type, result, message);
}

class UserManagerNetworkTest : public testing::UserManagerOwnerFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay_.startup(Nelvor::Dispatcher()));
    ASSERT_TRUE(events_.startup(Nelvor::Dispatcher()));
    // Two interfaces, so that re-reading the private address is the same on every machine.
    Util::setInterfaceLister([] {
      return std::vector<Util::InterfaceAddresses>{
          {"wan0", {Poco::Net::IPAddress("203.0.113.7")}},
          {"lan0", {Poco::Net::IPAddress("192.168.1.20")}}};
    });
    UserManagerOwnerFixture::SetUp();
    // Whole seconds, as the relay writes its expiry.
    clock_->advance(Poco::Timespan(1'000'000 - clock_->now().epochMicroseconds() % 1'000'000));
  }
  void TearDown() override {
    UserManagerOwnerFixture::TearDown();
    Util::setInterfaceLister({});
    events_.shutdown();
    relay_.shutdown();
  }

  std::string profileValue(const std::string& key, const std::string& name) {
    return um_->getConfigManager()->getConfigValue(key, name, "<absent>");
  }

  // The events signalled so far whose names begin with `prefix`, once at least `count` are in.
  std::vector<std::string> signalled(const std::string& prefix, std::size_t count = 0) {
    for (;;) {
      const auto received = events_.received();
      std::vector<std::string> names;
      for (const auto& m : received) {
        if (m->getOperation() != "SIGNALEVENT") continue;
        std::string name = (*m)["EventNotifierService"]["EventName"].getString();
        if (name.starts_with(prefix)) names.push_back(name);
      }
      if (names.size() >= count || events_.waitFor(received.size() + 1).size() == received.size())
        return names;
    }
  }

  // A relay expiry `seconds` from the test's clock, as the relay service writes it.
  std::string expiryIn(long long seconds) {
    return Poco::DateTimeFormatter::format(clock_->now() + Poco::Timespan(seconds, 0),
                                           "%Y-%m-%d %H:%M:%S");
  }

  RecordingService relay_{"corerelayservice"};
  RecordingService events_{"EventNotifierService"};
};

TEST_F(UserManagerNetworkTest, NetworkSwitchWritesConfigexOnlyWhenItChanges) {
  EXPECT_EQ(ask("enablenetwork"), envelope("enablenetwork", 1));
  EXPECT_TRUE(signalled("BOOT_NETWORK").empty());

  EXPECT_EQ(ask("disablenetwork"), envelope("disablenetwork", 1));
  EXPECT_FALSE(savedSetting("NetworkAccess").getBool());
  EXPECT_EQ(ask("disablenetwork"), envelope("disablenetwork", 1));
  EXPECT_EQ(ask("enablenetwork"), envelope("enablenetwork", 1));
  EXPECT_TRUE(savedSetting("NetworkAccess").getBool());
  EXPECT_EQ(signalled("BOOT_NETWORK", 2),
            (std::vector<std::string>{"BOOT_NETWORK_DISABLE_EVENT", "BOOT_NETWORK_ENABLE_EVENT"}));
}

TEST_F(UserManagerNetworkTest, RelaySwitchAddressAndMessages) {
  // Missing address: nothing changes and nothing is sent.
  EXPECT_EQ(ask("setrelayip"), envelope("setrelayip", 0));
  EXPECT_EQ(ask("setrelayip", "other=1"), envelope("setrelayip", 0));
  EXPECT_EQ(profileValue("corerelayservice", "EnableRelay"), "<absent>");
  EXPECT_EQ(profileValue("CORERELAY", "LASTUSEDRELAYIP"), "<absent>");

  EXPECT_EQ(ask("enablerelay"), envelope("enablerelay", 1));
  EXPECT_EQ(profileValue("corerelayservice", "EnableRelay"), "1");
  EXPECT_EQ(ask("enablerelay"), envelope("enablerelay", 1));  // sent again
  EXPECT_EQ(ask("setrelayip", "ip=10.0.0.5"), envelope("setrelayip", 1));
  EXPECT_EQ(profileValue("corerelayservice", "EnableRelay"), "0");
  EXPECT_EQ(profileValue("CORERELAY", "LASTUSEDRELAYIP"), "10.0.0.5");
  // Markup in the address is taken out before it is stored.
  EXPECT_EQ(ask("setrelayip", "ip=%3Cb%3E10.0.0.6%3C%2Fb%3E"), envelope("setrelayip", 1));
  EXPECT_EQ(profileValue("CORERELAY", "LASTUSEDRELAYIP"), "10.0.0.6");
  EXPECT_EQ(ask("clearrelayip"), envelope("clearrelayip", 1));
  EXPECT_EQ(profileValue("CORERELAY", "LASTUSEDRELAYIP"), "");
  EXPECT_EQ(ask("disablerelay"), envelope("disablerelay", 1));
  EXPECT_EQ(profileValue("corerelayservice", "EnableRelay"), "0");
  // A bad escape in the form fails before anything is answered.
  EXPECT_TRUE(unanswered("setrelayip", "ip=%zz"));

  struct Sent {
    std::string operation;
    std::string clearFlag;  // "<none>" when the field is absent
  };
  const std::vector<Sent> expected = {{"ENABLE_RELAY", "<none>"},
                                      {"ENABLE_RELAY", "<none>"},
                                      {"DISABLE_RELAY", "1"},
                                      {"DISABLE_RELAY", "1"},
                                      {"DISABLE_RELAY", "<none>"},
                                      {"DISABLE_RELAY", "<none>"}};
  auto sent = relay_.waitFor(expected.size());
  ASSERT_EQ(sent.size(), expected.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i]->getOperation(), expected[i].operation);
    const Data::AuthKey key = sent[i]->getAuthKey();
    EXPECT_EQ(key.authSource(), Data::AuthKey::AUTH_SOURCE_INTERNAL);
    EXPECT_EQ(key.authRole(), Data::AuthKey::AUTH_ROLE_OWNER);
    EXPECT_EQ(key.authLocation(), Data::AuthKey::AUTH_LOCATION_LOCAL);
    if (expected[i].operation == "DISABLE_RELAY") {
      Data::VariantRow& row = (*sent[i])["RELAY"];
      const Data::VariantField* flag = row.find("CLEARRELAYIP");
      EXPECT_EQ(flag ? Data::VariantField(*flag).getString() : "<none>", expected[i].clearFlag);
    }
  }
  EXPECT_EQ(signalled("BOOT_RELAY", 6), (std::vector<std::string>{
                             "BOOT_RELAY_ENABLE_EVENT", "BOOT_RELAY_ENABLE_EVENT",
                             "BOOT_RELAY_DISABLE_EVENT", "BOOT_RELAY_DISABLE_EVENT",
                             "BOOT_RELAY_DISABLE_EVENT", "BOOT_RELAY_DISABLE_EVENT"}));
}

TEST_F(UserManagerNetworkTest, RelayIsNotSwitchedOnWhileTheWebAccessRunsOverHTTPS) {
  EXPECT_EQ(ask("disablerelay"), envelope("disablerelay", 1));
  Nelvor::Settings()->getConfigEx()->setValue("SSLAccess", Data::VariantField(true));
  EXPECT_EQ(ask("enablerelay"),
            envelope("enablerelay", 0, "Relay cannot be enabled when SSL is enabled."));
  EXPECT_EQ(profileValue("corerelayservice", "EnableRelay"), "0");
  Nelvor::Settings()->getConfigEx()->setValue("SSLAccess", Data::VariantField(false));
  EXPECT_EQ(ask("enablerelay"), envelope("enablerelay", 1));
  EXPECT_EQ(profileValue("corerelayservice", "EnableRelay"), "1");
}

TEST_F(UserManagerNetworkTest, RelayStatusDocument) {
  Data::NetworkManager& network = *um_->getNetworkManager();
  network.relayActive(true);
  network.relayStatus("linked <relay-3> & ready");
  network.relayExpiry(expiryIn(12 * 86'400 + 3'600));
  EXPECT_EQ(ask("getrelaystatus"),
            "<statusdata><status><enabled>1</enabled><active>1</active><ishttps>0</ishttps>"
            "<message>linked &lt;relay-3&gt; &amp; ready</message>"
            "<expiry>12 days remaining</expiry></status></statusdata>");

  // Switching off empties the status text; the other values stay.
  network.relayIsHTTPS(true);
  EXPECT_EQ(ask("disablerelay"), envelope("disablerelay", 1));
  EXPECT_EQ(ask("getrelaystatus"),
            "<statusdata><status><enabled>0</enabled><active>1</active><ishttps>1</ishttps>"
            "<message></message><expiry>12 days remaining</expiry></status></statusdata>");
}

TEST_F(UserManagerNetworkTest, RelayTimeRemaining) {
  constexpr long long kDay = 86'400;
  struct Case {
    std::string expiry;
    std::string remaining;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {expiryIn(10 * 3'600), ""},  // less than a whole day
      {expiryIn(kDay - 1), ""},
      {expiryIn(-kDay), ""},
      {expiryIn(-400 * kDay), ""},
      {expiryIn(kDay), "1 days remaining"},
      {expiryIn(12 * kDay), "12 days remaining"},
      {expiryIn(30 * kDay), "30 days remaining"},
      {expiryIn(31 * kDay - 1), "30 days remaining"},
      {expiryIn(31 * kDay), "about 1 month remaining"},
      {expiryIn(59 * kDay), "about 1 month remaining"},
      {expiryIn(60 * kDay), "about 2 months remaining"},
      {expiryIn(100 * kDay), "about 3 months remaining"},
      {"not a date", ""},
      {"2999-02-30 00:00:00", ""},
      {"2999-01-01", ""},
      {"2999-01-01 00:00:00 tomorrow", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expiry);
    um_->getNetworkManager()->relayExpiry(c.expiry);
    const std::string status = ask("getrelaystatus");
    const auto from = status.find("<expiry>") + 8;
    EXPECT_EQ(status.substr(from, status.find("</expiry>") - from), c.remaining);
  }
}

TEST_F(UserManagerNetworkTest, NetworkInterfaceSettingAndList) {
  Nelvor::Settings()->getConfigEx()->setValue("NetworkInterface", Data::VariantField(2));
  EXPECT_EQ(ask("getnetworkinterface"), envelope("getnetworkinterface", 1, "2"));

  struct Case {
    std::string body;
    std::string answer;
    int stored;
  };
  const std::vector<Case> cases = {
      {"interface=1", envelope("setnetworkinterface", 1), 1},
      {"interface=abc", envelope("setnetworkinterface", 1), 0},
      {"interface=7x", envelope("setnetworkinterface", 1), 7},
      {"interface=-3", envelope("setnetworkinterface", 1), -3},
      {"interface=99999999999", envelope("setnetworkinterface", 1), 2147483647},
      {"interface=", envelope("setnetworkinterface", 1), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(ask("setnetworkinterface", "", c.body), c.answer);
    EXPECT_EQ(savedSetting("NetworkInterface").getInt(), c.stored);
  }
  // Without the field, or with a bad escape, nothing is stored.
  EXPECT_EQ(ask("setnetworkinterface", "", "other=4"), envelope("setnetworkinterface", 0));
  EXPECT_EQ(ask("setnetworkinterface", "interface=4"), envelope("setnetworkinterface", 0));
  EXPECT_TRUE(unanswered("setnetworkinterface", "", "interface=%zz"));
  EXPECT_EQ(savedSetting("NetworkInterface").getInt(), 0);

  ASSERT_EQ(ask("setnetworkinterface", "", "interface=1"), envelope("setnetworkinterface", 1));
  EXPECT_EQ(ask("getnetworkinterface"), envelope("getnetworkinterface", 1, "1"));
  EXPECT_EQ(ask("getnetworkinterfacelist"),
            "<interfaces><interface><selected>0</selected><address>192.168.1.20</address>"
            "<numinterface>0</numinterface></interface><interface><selected>1</selected>"
            "<address>203.0.113.7</address><numinterface>1</numinterface></interface>"
            "</interfaces>");
  Util::setInterfaceLister([]() -> std::vector<Util::InterfaceAddresses> {
    throw Poco::Net::NetException("cannot list interfaces");
  });
  EXPECT_EQ(ask("getnetworkinterfacelist"), "<interfaces></interfaces>");
}

TEST_F(UserManagerNetworkTest, WanLanRedirectIsOnOnlyForExactlyOne) {
  EXPECT_EQ(ask("getwanlanredirect"), envelope("getwanlanredirect", 1));
  struct Case {
    std::string body;
    int result;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"enable=true", 1, false}, {"enable=1", 1, true},  {"enable=0", 1, false},
      {"enable=1", 1, true},     {"enable=01", 1, false}, {"enable=1", 1, true},
      {"enable=", 1, false},     {"other=1", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(ask("setwanlanredirect", "", c.body), envelope("setwanlanredirect", c.result));
    EXPECT_EQ(savedSetting("WAN_LAN_Redirect").getBool(), c.stored);
    EXPECT_EQ(ask("getwanlanredirect"), envelope("getwanlanredirect", c.stored ? 1 : 0));
  }
  // A configex.xml that cannot be written is a failure, not a stored switch.
  std::filesystem::remove(dir_.path() / "configex.xml");
  std::filesystem::create_directory(dir_.path() / "configex.xml");
  EXPECT_EQ(ask("setwanlanredirect", "", "enable=1"), envelope("setwanlanredirect", 0));
  EXPECT_EQ(ask("setnetworkinterface", "", "interface=1"), envelope("setnetworkinterface", 0));
}

TEST_F(UserManagerNetworkTest, RefusedWithoutTheOwnersProfile) {
  um_->getProfileManager()->logoutProfile();
  const std::vector<std::string> operations = {
      "enablenetwork",       "disablenetwork",          "enablerelay",
      "disablerelay",        "clearrelayip",            "setrelayip",
      "getrelaystatus",      "getnetworkinterface",     "getnetworkinterfacelist",
      "setnetworkinterface", "getwanlanredirect",       "setwanlanredirect"};
  for (const std::string& operation : operations) {
    SCOPED_TRACE(operation);
    EXPECT_EQ(ask(operation),
              envelope("Profile Unavailable", 0, "No Profile Available for Operation"));
  }
  EXPECT_TRUE(relay_.received().empty());
}

}  // namespace
}  // namespace Nelvor::System
