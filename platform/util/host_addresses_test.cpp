#include "platform/util/host_addresses.h"

#include <Poco/Net/NetException.h>
#include <gtest/gtest.h>

#include "platform/data/variant.h"
#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"
#include "platform/misc/testing/log_capture.h"

namespace Nelvor::Util {
namespace {

using Poco::Net::IPAddress;

class HostAddressesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    setInterfaceLister({});
    useInterface(0);
  }
  void useInterface(int number) {
    Nelvor::Settings()->getConfigEx()->setValue("NetworkInterface", Data::VariantField(number));
  }
  // Each interface given by its addresses.
  void interfaces(const std::vector<std::vector<std::string>>& list) {
    std::vector<InterfaceAddresses> filled;
    for (const auto& addresses : list) {
      InterfaceAddresses nic{"nic" + std::to_string(filled.size()), {}};
      for (const auto& text : addresses) nic.addresses.emplace_back(text);
      filled.push_back(nic);
    }
    setInterfaceLister([filled] { return filled; });
  }
  std::pair<std::string, bool> chosen() {
    std::string address = "stale";
    bool loopback = true;
    EXPECT_TRUE(getPrivateIPAddress(address, loopback));
    return {address, loopback};
  }
  std::string document() {
    std::string xml;
    EXPECT_TRUE(getPrivateIPAddressXML(xml));
    return xml;
  }
};

TEST_F(HostAddressesTest, ConfiguredNumberChoosesAmongCandidates) {
  interfaces({{"192.168.1.20"}});
  EXPECT_EQ(chosen(), std::make_pair(std::string("192.168.1.20"), false));
  useInterface(1);
  hx::testing::LogCapture root("root");
  EXPECT_EQ(chosen(), std::make_pair(std::string("127.0.0.1"), true));
  EXPECT_TRUE(root.Contains("Using IP Address : 127.0.0.1"));
}

TEST_F(HostAddressesTest, PrivateCandidatesComeFirst) {
  interfaces({{"8.8.4.4"}, {"10.1.2.3"}, {"203.0.113.9"}, {"172.16.0.5"}, {"172.32.0.1"}});
  useInterface(1);
  EXPECT_EQ(chosen().first, "172.16.0.5");
  useInterface(2);
  EXPECT_EQ(chosen().first, "8.8.4.4");  // the first public one, after both private ones
  EXPECT_EQ(document(),
            "<interfaces>"
            "<interface><selected>0</selected><address>10.1.2.3</address><numinterface>0"
            "</numinterface></interface>"
            "<interface><selected>0</selected><address>172.16.0.5</address><numinterface>1"
            "</numinterface></interface>"
            "<interface><selected>1</selected><address>8.8.4.4</address><numinterface>2"
            "</numinterface></interface>"
            "<interface><selected>0</selected><address>203.0.113.9</address><numinterface>3"
            "</numinterface></interface>"
            "<interface><selected>0</selected><address>172.32.0.1</address><numinterface>4"
            "</numinterface></interface>"
            "</interfaces>");
}

TEST_F(HostAddressesTest, OnlyTheFirstAddressOfAnInterfaceCounts) {
  interfaces({{"fe80::1", "192.168.0.7"},  // IPv6 first: no candidate
              {"127.0.0.1", "10.0.0.1"},   // loopback first
              {"0.0.0.0"},
              {"0.1.2.3"},
              {},
              {"192.168.5.5", "10.9.9.9"}});
  EXPECT_EQ(chosen(), std::make_pair(std::string("192.168.5.5"), false));
  useInterface(1);
  EXPECT_EQ(chosen(), std::make_pair(std::string("127.0.0.1"), true));
}

TEST_F(HostAddressesTest, NoInterfacesAndFailures) {
  interfaces({});
  EXPECT_EQ(chosen(), std::make_pair(std::string(""), false));
  EXPECT_EQ(document(), "<interfaces></interfaces>");
  interfaces({{"fe80::1"}});
  EXPECT_EQ(document(), "<interfaces></interfaces>");
  EXPECT_EQ(chosen(), std::make_pair(std::string("127.0.0.1"), true));

  setInterfaceLister([]() -> std::vector<InterfaceAddresses> {
    throw Poco::Net::NetException("cannot list interfaces");
  });
  std::string address = "x";
  bool loopback = true;
  EXPECT_FALSE(getPrivateIPAddress(address, loopback));
  EXPECT_EQ(address, "");
  EXPECT_FALSE(loopback);
  std::string xml = "x";
  EXPECT_FALSE(getPrivateIPAddressXML(xml));
  EXPECT_EQ(xml, "<interfaces></interfaces>");
}

TEST_F(HostAddressesTest, SystemListGivesAnAnswer) {
  std::string address;
  bool loopback = false;
  ASSERT_TRUE(getPrivateIPAddress(address, loopback));
  if (!address.empty()) {
    EXPECT_NO_THROW(IPAddress(address).family()) << address;
  }
}

}  // namespace
}  // namespace Nelvor::Util
