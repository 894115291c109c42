/*
 * Drives one network manager against a profile database, the process's own dispatcher and a
 * replaceable list of network interfaces. Recording services take the place of the real ones, so a
 * test can compare the messages and events and their order, while the stored values are read back
 * from the database or from configex.xml. The restart pause is replaced by a function that notes
 * the span and can run a check in the middle of the restart. Tests that write settings use the
 * derived fixture, which gives the process a settings file of its own for their duration.
 */
#include "platform/data/network_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/misc/testing/profile_fixture.h"
#include "platform/system/testing_service.h"
#include "platform/util/host_addresses.h"
#include "platform/util/message_util.h"

namespace Nelvor::Data {
namespace {

using Poco::Net::IPAddress;
using System::testing::RecordingService;

IPData Range(const std::string& start, const std::string& end, unsigned int allowDeny) {
  // An empty end becomes the default address, the wildcard that stands for a single-address
  // record.
  return IPData("IPV4", IPAddress(start), end.empty() ? IPAddress() : IPAddress(end), allowDeny);
}

// The services that receive the network manager's messages and events, at the process's own
// dispatcher.
class NetworkServices {
 public:
  NetworkServices() {
    // Messages are recorded only from here on, so a test creates this object before the calls it
    // wants to observe.
    for (RecordingService* service : all()) service->startup(Nelvor::Dispatcher());
  }
  ~NetworkServices() {
    // Shuts the services down while they still exist; the members are destroyed only after this
    // body.
    for (RecordingService* service : all()) service->shutdown();
  }
  // The operations received so far, after waiting for `count` of them.
  static std::vector<std::string> operations(RecordingService& service, std::size_t count) {
    // Comparing the whole vector checks the order of the messages as well as their names.
    std::vector<std::string> result;
    for (const auto& message : service.waitFor(count)) result.push_back(message->getOperation());
    return result;
  }
  static std::vector<std::string> eventNames(RecordingService& service, std::size_t count) {
    std::vector<std::string> result;
    for (const auto& message : service.waitFor(count)) {
      // The event travels as a field of the message, so its name is read from there and not from
      // the operation.
      result.push_back((*message)["EventNotifierService"]["EventName"].getString());
    }
    return result;
  }
  // Posts a marker through the dispatcher and waits for it, so that everything posted before
  // has been delivered.
  void drain() {
    // Needed before checking that nothing was received: an empty list proves something only when
    // the dispatcher has worked off what was posted earlier.
    RecordingService marker("NetworkTestMarker");
    marker.startup(Nelvor::Dispatcher());
    auto message = Util::MessageUtil::createNewMessage("NetworkTestMarker", "DRAIN");
    Nelvor::Dispatcher()->postMessage(message);
    marker.waitFor(1);
    marker.shutdown();
  }

  RecordingService upnp{"UPnPService"};
  RecordingService relay{"corerelayservice"};
  RecordingService network{"CoreNetworkService"};
  RecordingService events{"EventNotifierService"};

 private:
  std::vector<RecordingService*> all() { return {&upnp, &relay, &network, &events}; }
};

class NetworkManagerTest : public hx::testing::ProfileFixture {
 protected:
  void TearDown() override {
    // The lister is shared by the whole process and would otherwise carry over into the next test.
    Util::setInterfaceLister({});
    ProfileFixture::TearDown();
  }
  void interfaceAddress(const std::string& address) {
    // The address is captured by value because the lister is called long after this function has
    // returned.
    Util::setInterfaceLister([address] {
      return std::vector<Util::InterfaceAddresses>{{"eth0", {IPAddress(address)}}};
    });
  }
  std::string stored(const std::string& key, const std::string& name) {
    return db_.getConfigValue(key, name, "<none>");
  }
  bool blocked(const std::string& address) { return manager_.isIPBlocked(IPAddress(address)); }

  // Declared before the manager, whose pause function uses both, so they are built before it and
  // outlive it.
  std::vector<std::chrono::milliseconds> pauses_;
  std::function<void()> duringPause_;
  NetworkManager manager_{[this](std::chrono::milliseconds span) {
    pauses_.push_back(span);
    if (duringPause_) duringPause_();
  }};
};

TEST_F(NetworkManagerTest, StartsWithItsInitialValues) {
  EXPECT_FALSE(manager_.isOnline());
  // Constructing the manager reads no settings, so this is the member's initial value;
  // loadProfileSettings would replace it.
  EXPECT_TRUE(manager_.networkEnable());
  EXPECT_EQ(manager_.HTTPAccess(), Defs::HTTP_ACCESS_LOCAL);
  EXPECT_FALSE(manager_.UPnPActive());
  EXPECT_FALSE(manager_.relayActive());
  EXPECT_EQ(manager_.relayStatus(), "");
  EXPECT_EQ(manager_.getCachedPublicIP(), "");
}

TEST_F(NetworkManagerTest, GatedOperationsDoNothingWithoutAProfile) {
  NetworkServices services;
  // Stored before the log-out, so the false below comes from the missing profile and not from an
  // empty store.
  db_.setConfigValue("UPNP", "EnableUPnP", "1");
  LogOut();
  EXPECT_FALSE(manager_.UPnPEnable());
  EXPECT_FALSE(manager_.relayEnable());
  EXPECT_EQ(manager_.networkSpeedLimit(), 0u);
  manager_.UPnPEnable(true);
  manager_.relayEnable(true);
  manager_.networkSpeedLimit(64);
  manager_.relayActive(true);
  manager_.UPnPActive(true);
  manager_.relayIsHTTPS(true);
  // The getters are gated too and give false without a profile, whatever the member holds.
  EXPECT_FALSE(manager_.relayActive());
  EXPECT_FALSE(manager_.UPnPActive());
  EXPECT_FALSE(manager_.relayIsHTTPS());
  EXPECT_FALSE(manager_.ipAuthRecordAdd(Range("10.0.0.1", "", 0)));
  std::vector<IPData> records;
  EXPECT_FALSE(manager_.ipAuthRecordsGet(records, 0));
  // Nothing is blocked while nobody is logged in, whatever the lists.
  EXPECT_FALSE(blocked("203.0.113.5"));
  services.drain();
  EXPECT_TRUE(services.upnp.received().empty());
  EXPECT_TRUE(services.relay.received().empty());
  EXPECT_TRUE(services.network.received().empty());
  // Ungated texts still work.
  manager_.relayStatus("connected");
  // The relay texts need no profile.
  EXPECT_EQ(manager_.relayStatus(), "connected");
}

TEST_F(NetworkManagerTest, BlockingRule) {
  // IPAllowAll "0" (the default): an empty allow list blocks every address but loopback.
  EXPECT_TRUE(blocked("203.0.113.5"));
  EXPECT_FALSE(blocked("127.0.0.1"));
  EXPECT_FALSE(blocked("127.8.9.10"));
  EXPECT_FALSE(blocked("::1"));
  ASSERT_TRUE(manager_.ipAuthRecordAdd(Range("10.0.0.1", "10.0.0.9", 1)));
  ASSERT_TRUE(manager_.ipAuthRecordAdd(Range("192.168.1.7", "", 1)));
  EXPECT_FALSE(blocked("10.0.0.1"));
  EXPECT_FALSE(blocked("10.0.0.9"));
  EXPECT_TRUE(blocked("10.0.0.10"));
  EXPECT_FALSE(blocked("192.168.1.7"));  // a wildcard end matches the start only
  EXPECT_TRUE(blocked("192.168.1.8"));

  // IPAllowAll "1": only the block list counts.
  db_.setConfigValue("PROFILE", "IPAllowAll", "1");
  EXPECT_FALSE(blocked("203.0.113.5"));
  ASSERT_TRUE(manager_.ipAuthRecordAdd(Range("203.0.113.0", "203.0.113.255", 0)));
  EXPECT_TRUE(blocked("203.0.113.5"));
  EXPECT_FALSE(blocked("203.0.114.1"));
  EXPECT_FALSE(blocked("127.0.0.1"));

  std::vector<IPData> records;
  ASSERT_TRUE(manager_.ipAuthRecordsGet(records, 1));
  // The two allow records only; the block record has the other allowDeny value.
  EXPECT_EQ(records.size(), 2u);
  ASSERT_TRUE(manager_.ipAuthRecordRemove(Range("203.0.113.0", "203.0.113.255", 0)));
  EXPECT_FALSE(blocked("203.0.113.5"));
  // Emptied first, so the check below sees only what the second call puts in.
  records.clear();
  ASSERT_TRUE(manager_.ipAuthRecordsGet(records, 0));
  EXPECT_TRUE(records.empty());
}

TEST_F(NetworkManagerTest, RemovalWithAWildcardEndTakesTheFirstCachedRangeOfThatStart) {
  // With the flag set, an address is blocked only if a cached block record matches, so the checks
  // show which record is left in the cache.
  db_.setConfigValue("PROFILE", "IPAllowAll", "1");
  ASSERT_TRUE(manager_.ipAuthRecordAdd(Range("10.0.0.1", "10.0.0.5", 0)));
  ASSERT_TRUE(manager_.ipAuthRecordAdd(Range("10.0.0.1", "", 0)));
  // The database deletes the exact row (the single address); in the cache a wildcard end
  // matches any end, so the first cached record of that start (the range) goes.
  ASSERT_TRUE(manager_.ipAuthRecordRemove(Range("10.0.0.1", "", 0)));
  EXPECT_TRUE(blocked("10.0.0.1"));
  EXPECT_FALSE(blocked("10.0.0.3"));
  // A removal that finds no cached record still succeeds when the database deletes the row.
  EXPECT_TRUE(manager_.ipAuthRecordRemove(Range("10.0.0.1", "10.0.0.5", 0)));
}

TEST_F(NetworkManagerTest, ListsFollowTheProfileThatLogsIn) {
  // Records stored by the profile itself, before the manager has read anything.
  db_.setConfigValue("PROFILE", "IPAllowAll", "1");
  // Goes straight to the database, so the manager's cached list does not change.
  ASSERT_TRUE(db_.ipAuthRecordAdd(Range("198.51.100.7", "", 0)));
  EXPECT_FALSE(blocked("198.51.100.7"));  // nothing loaded yet
  // The log-in hook resets the cached state: the lists come with it, the online flag stays.
  manager_.resetCachedState();
  EXPECT_TRUE(blocked("198.51.100.7"));
  EXPECT_FALSE(manager_.isOnline());

  manager_.loadIPAuthLists();
  EXPECT_TRUE(manager_.isOnline());
  // Clears the flag only, so the next load has to set it again.
  manager_.invalidateIPAuthLists();
  EXPECT_FALSE(manager_.isOnline());
  manager_.loadIPAuthLists();
  manager_.setOffline();
  EXPECT_FALSE(manager_.isOnline());

  // Another profile: its own lists replace the previous profile's at its log-in.
  LogOut();
  // The same database object now serves another file, which has no IP records yet.
  ASSERT_TRUE(db_.openDB(dir_.File("other.db"), "other key"));
  loggedIn_ = true;
  // Needed in the new profile as well: without it the empty allow list would block the address,
  // and the last check could not tell the old lists from the new ones.
  db_.setConfigValue("PROFILE", "IPAllowAll", "1");
  EXPECT_TRUE(blocked("198.51.100.7"));  // still the first profile's lists
  manager_.resetCachedState();
  EXPECT_FALSE(blocked("198.51.100.7"));
}

TEST_F(NetworkManagerTest, UPnPSwitchConsumesTheStoredOne) {
  NetworkServices services;
  EXPECT_FALSE(manager_.UPnPEnable());  // nothing stored: "0"
  db_.setConfigValue("UPNP", "EnableUPnP", "1");
  // The first read cached 0, so the "1" written since is not seen until a reset.
  EXPECT_FALSE(manager_.UPnPEnable());  // already read: cached
  manager_.resetCachedState();
  EXPECT_TRUE(manager_.UPnPEnable());
  // The read that returned true has put "0" into the store, while the cached switch stays on.
  EXPECT_EQ(stored("UPNP", "EnableUPnP"), "0");
  // The UPnP service reports; with the switch on, "1" is written back whatever it reports.
  hx::testing::LogCapture root("root");
  // The report says inactive, yet the switch is 1, and the switch decides what is stored.
  manager_.UPnPActive(false);
  EXPECT_EQ(stored("UPNP", "EnableUPnP"), "1");
  EXPECT_TRUE(root.Contains("Writing UPnP Enabled to Store"));
  EXPECT_FALSE(manager_.UPnPActive());

  manager_.UPnPEnable(false);
  EXPECT_EQ(stored("UPNP", "EnableUPnP"), "0");
  manager_.UPnPActive(true);
  // The opposite case: the report says active, but the switch is off, so "0" is written.
  EXPECT_EQ(stored("UPNP", "EnableUPnP"), "0");
  EXPECT_TRUE(root.Contains("Writing UPnP Disabled to Store"));
  manager_.UPnPEnable(true);
  EXPECT_EQ(stored("UPNP", "EnableUPnP"), "0");  // switching on stores nothing
  // Only the two calls of the switch's setter post; the getter, the reports and the reset send
  // nothing to the service.
  EXPECT_EQ(NetworkServices::operations(services.upnp, 2),
            (std::vector<std::string>{"DISABLE_UPNP", "ENABLE_UPNP"}));

  // At -1 (after a reset) a report writes nothing.
  manager_.resetCachedState();
  // A marker that is neither "0" nor "1", so a write of either value would show.
  db_.setConfigValue("UPNP", "EnableUPnP", "keep");
  manager_.UPnPActive(true);
  EXPECT_EQ(stored("UPNP", "EnableUPnP"), "keep");
}

TEST_F(NetworkManagerTest, RelaySwitchMessagesAndEvents) {
  NetworkServices services;
  EXPECT_TRUE(manager_.relayEnable());  // default "1"
  // Set so that the empty status below can only come from switching the relay off.
  manager_.relayStatus("connected");
  manager_.relayEnable(false, true);
  EXPECT_FALSE(manager_.relayEnable());
  EXPECT_EQ(manager_.relayStatus(), "");
  EXPECT_EQ(stored("corerelayservice", "EnableRelay"), "0");
  // Switching off again is not filtered: it stores, posts and raises its event a second time, this
  // time without the clear flag.
  manager_.relayEnable(false);
  manager_.relayEnable(true);
  EXPECT_EQ(stored("corerelayservice", "EnableRelay"), "1");

  const auto received = services.relay.waitFor(3);
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0]->getOperation(), "DISABLE_RELAY");
  EXPECT_EQ((*received[0])["RELAY"]["CLEARRELAYIP"].getString(), "1");
  EXPECT_EQ(received[1]->getOperation(), "DISABLE_RELAY");
  EXPECT_TRUE(received[1]->getVariantTable().hasRow("RELAY"));
  EXPECT_FALSE((*received[1])["RELAY"].hasField("CLEARRELAYIP"));
  EXPECT_EQ(received[2]->getOperation(), "ENABLE_RELAY");
  // Each message must carry the internal key, whether it switches the relay on or off.
  for (const auto& message : received) {
    const AuthKey& key = message->getAuthKey();
    EXPECT_EQ(key.authSource(), 100);
    EXPECT_EQ(key.authRole(), 100);
    EXPECT_EQ(key.authLocation(), 100);
    EXPECT_EQ(key.authContext(), "");
  }
  // The events go to a different service than the messages but keep the same order; the getter
  // calls add none.
  EXPECT_EQ(NetworkServices::eventNames(services.events, 3),
            (std::vector<std::string>{"BOOT_RELAY_DISABLE_EVENT", "BOOT_RELAY_DISABLE_EVENT",
                                      "BOOT_RELAY_ENABLE_EVENT"}));

  manager_.setLastUsedRelayIP("198.51.100.1");
  EXPECT_EQ(stored("CORERELAY", "LASTUSEDRELAYIP"), "198.51.100.1");
  manager_.clearLastUsedRelayIP();
  EXPECT_EQ(stored("CORERELAY", "LASTUSEDRELAYIP"), "");
}

TEST_F(NetworkManagerTest, SpeedLimitIsStoredAndSent) {
  NetworkServices services;
  EXPECT_EQ(manager_.networkSpeedLimit(), 0u);
  manager_.networkSpeedLimit(512);
  // The setter adds a line end, and the next read stops at it and still gives 512.
  EXPECT_EQ(stored("NETWORK", "NetworkSpeedLimit"), "512\n");
  EXPECT_EQ(manager_.networkSpeedLimit(), 512u);
  const auto received = services.network.waitFor(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]->getOperation(), "NETWORKLIMIT");
  EXPECT_EQ((*received[0])["Network"]["NetworkLimit"].getUInt32(), 512u);
  // Larger than the limit type holds, so the reader returns the largest value and does not wrap
  // around.
  db_.setConfigValue("NETWORK", "NetworkSpeedLimit", "99999999999");
  EXPECT_EQ(manager_.networkSpeedLimit(), UINT_MAX);
  // The digit does not count because reading stops at the first character that is not one.
  db_.setConfigValue("NETWORK", "NetworkSpeedLimit", "x1");
  EXPECT_EQ(manager_.networkSpeedLimit(), 0u);
}

class NetworkSwitchTest : public NetworkManagerTest {
 protected:
  // The process's settings get a configex.xml of the test's own, put back afterwards.
  void SetUp() override {
    NetworkManagerTest::SetUp();
    // A reference to the pointer inside the settings object, so assigning to it replaces the
    // configuration for the whole process.
    auto& configEx = Nelvor::Settings()->getConfigEx();
    saved_ = configEx;
    configEx = std::make_shared<Misc::ConfigEx>();
    configEx->init(dir_.Path().string(), -1, -1);
  }
  void TearDown() override {
    // Put back before the base fixture cleans up, since the test's own file lies in that fixture's
    // folder.
    Nelvor::Settings()->getConfigEx() = saved_;
    NetworkManagerTest::TearDown();
  }
  static VariantField setting(const std::string& name) {
    return Nelvor::Settings()->getSetting(name);
  }
  // What configex.xml holds on disk.
  VariantField saved(const std::string& name) {
    // Parses the file anew, whereas setting() asks the settings in memory; checking both shows
    // that the value was saved as well as set.
    VariantRow row;
    EXPECT_TRUE(row.read(Nelvor::Settings()->getConfigEx()->path()));
    return row[name];
  }
  std::shared_ptr<Misc::ConfigEx> saved_;
};

TEST_F(NetworkSwitchTest, SwitchingTheNetworkWritesTheSettingAndPostsTheEvent) {
  NetworkServices services;
  interfaceAddress("192.168.1.2");
  // A text the switch would never write, so any save by the next call would show.
  Nelvor::Settings()->getConfigEx()->setValue("NetworkAccess", VariantField("untouched"));
  manager_.networkEnable(true);  // already on: nothing at all
  EXPECT_EQ(setting("NetworkAccess").getString(), "untouched");
  manager_.networkEnable(false);
  EXPECT_FALSE(manager_.networkEnable());
  EXPECT_FALSE(setting("NetworkAccess").getBool());
  EXPECT_FALSE(saved("NetworkAccess").getBool());
  // The first read of the address is no change and causes no restart, which is why only two events
  // follow.
  EXPECT_EQ(manager_.getCachedPrivateIP(), "192.168.1.2");  // read on the way
  manager_.networkEnable(true);
  EXPECT_TRUE(setting("NetworkAccess").getBool());
  EXPECT_EQ(NetworkServices::eventNames(services.events, 2),
            (std::vector<std::string>{"BOOT_NETWORK_DISABLE_EVENT", "BOOT_NETWORK_ENABLE_EVENT"}));

  manager_.HTTPAccess(Defs::HTTP_ACCESS_ALL);
  EXPECT_EQ(setting("WebAccess").getString(), "all");
  EXPECT_EQ(saved("WebAccess").getString(), "all");
  manager_.HTTPAccess(Defs::HTTP_ACCESS_NONE);
  EXPECT_EQ(setting("WebAccess").getString(), "none");
  // A level without a text of its own is written as "local".
  manager_.HTTPAccess(static_cast<Defs::HTTPAccessLevel>(7));
  EXPECT_EQ(setting("WebAccess").getString(), "local");

  // Changes the settings past the manager, whose cached values follow only when
  // loadProfileSettings runs.
  Nelvor::Settings()->getConfigEx()->setValue("WebAccess", VariantField("all"));
  Nelvor::Settings()->getConfigEx()->setValue("NetworkAccess", VariantField(false));
  manager_.loadProfileSettings();
  EXPECT_EQ(manager_.HTTPAccess(), Defs::HTTP_ACCESS_ALL);
  EXPECT_FALSE(manager_.networkEnable());
  Nelvor::Settings()->getConfigEx()->setValue("WebAccess", VariantField("none"));
  manager_.loadProfileSettings();
  EXPECT_EQ(manager_.HTTPAccess(), Defs::HTTP_ACCESS_NONE);
  Nelvor::Settings()->getConfigEx()->setValue("WebAccess", VariantField("lan"));
  manager_.loadProfileSettings();
  EXPECT_EQ(manager_.HTTPAccess(), Defs::HTTP_ACCESS_LOCAL);
}

TEST_F(NetworkSwitchTest, ChangedPrivateAddressRestartsTheNetworkWithoutHoldingTheLock) {
  NetworkServices services;
  interfaceAddress("192.168.1.2");
  // This first read fills the cache; without it the next address would count as a first one and
  // not as a change.
  EXPECT_EQ(manager_.getCachedPrivateIP(), "192.168.1.2");
  interfaceAddress("192.168.1.3");
  // During the pause other callers are served at once.
  std::atomic<bool> answered{false};
  duringPause_ = [&] {
    // Asks from a second thread: if the manager held its mutex across the pause, the reader would
    // not be ready within the 10 seconds.
    auto reader = std::async(std::launch::async, [&] {
      manager_.isOnline();
      manager_.getCachedPublicIP();
      return manager_.networkEnable();
    });
    answered = reader.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_FALSE(reader.get());  // the network is off during the pause
  };
  hx::testing::LogCapture root("root");
  manager_.updateCachedPrivateIP();
  EXPECT_TRUE(answered);
  // Exactly one pause, although switching off and on each re-reads the address.
  EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(2000)});
  EXPECT_EQ(manager_.getCachedPrivateIP(), "192.168.1.3");
  EXPECT_TRUE(manager_.networkEnable());
  // At least one and not exactly one: the address update inside networkEnable(false) still
  // compares with the old address and logs the change too.
  EXPECT_GE(root.Count("Private IP Changed...Clearing all Connections"), 1);
  EXPECT_EQ(NetworkServices::eventNames(services.events, 2),
            (std::vector<std::string>{"BOOT_NETWORK_DISABLE_EVENT", "BOOT_NETWORK_ENABLE_EVENT"}));

  // With the network off a change is logged and stored without a restart.
  manager_.networkEnable(false);
  interfaceAddress("10.0.0.4");
  manager_.updateCachedPrivateIP();
  // Still the single pause from the restart above.
  EXPECT_EQ(pauses_.size(), 1u);
  EXPECT_EQ(manager_.getCachedPrivateIP(), "10.0.0.4");

  // A failing interface list caches the loopback address, without a restart.
  manager_.networkEnable(true);
  // The exception must end inside the address lookup, which then reports failure to the manager.
  Util::setInterfaceLister(
      []() -> std::vector<Util::InterfaceAddresses> { throw Poco::Exception("no interfaces"); });
  manager_.updateCachedPrivateIP();
  EXPECT_EQ(manager_.getCachedPrivateIP(), "127.0.0.1");
  EXPECT_EQ(pauses_.size(), 1u);
}

TEST_F(NetworkManagerTest, ApplicationRecordsKeepTheFirstHostAndPort) {
  std::string host = "none";
  int port = -1;
  EXPECT_FALSE(manager_.getAppExRecord("media", host, port));
  // A failed lookup leaves the caller's values as they were.
  EXPECT_EQ(host, "none");
  manager_.addAppExRecord("media", "10.0.0.2", 8080);
  // The second record for the same name is dropped whole, host and port.
  manager_.addAppExRecord("media", "10.0.0.3", 9090);
  ASSERT_TRUE(manager_.getAppExRecord("media", host, port));
  EXPECT_EQ(host, "10.0.0.2");
  EXPECT_EQ(port, 8080);
  manager_.removeAppExRecord("media");
  // Removing a name that is no longer there is harmless.
  manager_.removeAppExRecord("media");
  EXPECT_FALSE(manager_.getAppExRecord("media", host, port));
  manager_.updateCachedPublicIP("203.0.113.1");
  EXPECT_EQ(manager_.getCachedPublicIP(), "203.0.113.1");
}

TEST_F(NetworkManagerTest, ConcurrentCallersShareTheLists) {
  // Makes the readers walk the block list, the one the main thread keeps changing.
  db_.setConfigValue("PROFILE", "IPAllowAll", "1");
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        // The answer depends on timing and is not checked; the point is reading the list while it
        // is extended, replaced and shortened.
        blocked("10.1.0.1");
        manager_.relayStatus();
      }
    });
  }
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(manager_.ipAuthRecordAdd(Range("10.1.0.1", "", 0)));
    manager_.relayStatus("round " + std::to_string(i));
    // Replaces the cached lists with those from the database, where the record just added is
    // stored, so the removal below finds it in both places.
    manager_.resetCachedState();
    ASSERT_TRUE(manager_.ipAuthRecordRemove(Range("10.1.0.1", "", 0)));
  }
  // The readers loop until they see this, so it has to come before the joins.
  stop = true;
  for (auto& t : readers) t.join();
  // Each round removed what it added, so the block list ends empty and the address passes.
  EXPECT_FALSE(blocked("10.1.0.1"));
}

}  // namespace
}  // namespace Nelvor::Data
