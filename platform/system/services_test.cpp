// The built-in services talking to each other through real dispatchers.
#include <Poco/AutoPtr.h>
#include <Poco/Delegate.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/misc/ini_config_manager.h"
#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"
#include "platform/system/alert_queue.h"
#include "platform/system/event_notifier_service.h"
#include "platform/system/sync_proxy_service.h"
#include "platform/system/testing_service.h"
#include "platform/system/timer_list.h"
#include "platform/system/timer_service.h"
#include "platform/util/message_util.h"

namespace Nelvor::System {
namespace {

using Data::AuthKey;
using Data::Message;
using Data::VariantField;
using testing::RecordingService;
using Util::MessageUtil;

// Waits as a caller does: for the next piece, or until the token is cancelled.
std::shared_ptr<Message> takeAnswer(SyncProxyToken& token) {
  // At most 3000 waits of 10 ms, so a lost answer ends the helper after about 30 seconds with null
  // instead of hanging the test.
  for (int i = 0; i < 3000; ++i) {
    Poco::AutoPtr<Poco::Notification> item(token.answers.waitDequeueNotification(10));
    // The queue is looked at before the cancelled flag, so a piece that is already queued is still
    // handed out after a cancel. A timed-out wait gives a null item, which the cast turns into
    // null as well.
    if (auto* work = dynamic_cast<MessageWorkNotification*>(item.get())) return work->message();
    if (token.cancelled) return nullptr;
  }
  return nullptr;
}

// Runs the timer, event notifier and sync proxy together on one dispatcher, so a message posted to
// main reaches whichever of them it is addressed to.
class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(timer.startup(&main));
    ASSERT_TRUE(notifier.startup(&main));
    ASSERT_TRUE(proxy.startup(&main));
  }
  void TearDown() override {
    // The services leave the dispatcher here, while it still exists; the proxy's shutdown also
    // cancels tokens that a failed test left pending.
    timer.shutdown();
    notifier.shutdown();
    proxy.shutdown();
  }
  // Declared before main because main is built with its address; members are destroyed in reverse
  // order, so it also outlives main.
  DeferredDispatcher deferred;
  MessageDispatcher main{&deferred};
  TimerService timer{std::chrono::milliseconds(10)};
  EventNotifierService notifier;
  SyncProxyService proxy;
};

TEST_F(ServicesTest, ServicesConverseEndToEnd) {
  // A worker answers requests through the sync proxy, subscribes to an event and runs a timer.
  RecordingService worker("worker");
  // Copying the token from the request into the reply is what lets the proxy match the two. Events
  // and ticks reach this handler too and fall through unanswered.
  worker.handler = [&](std::shared_ptr<Message>& m) {
    if (m->getOperation() == "ASK") {
      auto reply = MessageUtil::createNewMessage("SyncProxyService", "SYNC");
      (*reply)["SyncProxyService"]["Token"] = (*m)["SyncProxyService"]["Token"];
      (*reply)["Answer"]["Value"] = VariantField((*m)["Question"]["Value"].getInt() * 2);
      main.postMessage(reply);
    }
  };
  ASSERT_TRUE(worker.startup(&main));

  auto request = MessageUtil::createNewMessage("worker", "ASK");
  (*request)["Question"]["Value"] = VariantField(21);
  // The proxy stamps the token into the request before posting it, so the handler above finds it
  // there.
  auto token = proxy.SyncProxyMessage(request);
  auto answer = takeAnswer(*token);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ((*answer)["Answer"]["Value"].getInt(), 42);
  // The reply carries no PieceNum and therefore counts as the last piece. The proxy marks the
  // token complete and drops its entry before queueing the answer, so both checks hold as soon as
  // the answer is taken.
  EXPECT_TRUE(token->complete);
  EXPECT_EQ(proxy.pendingCount(), 0u);

  auto subscribe =
      MessageUtil::createNewEventNotifierSubscribeMessage("worker", "BOOT_APP_STARTUP_EVENT");
  // Posted ahead of the signal, since the notifier must know the subscriber by the time the event
  // arrives.
  main.postMessage(subscribe);
  auto signal = MessageUtil::createNewEventMessage("BOOT_APP_STARTUP_EVENT");
  (*signal)["Extra"]["k"] = VariantField("v");
  main.postMessage(signal);

  auto start = MessageUtil::createNewTimerStartMessage("worker", "tick", 0, 2);
  main.postMessage(start);

  bool sawEvent = false;
  int ticks = 0;
  // The ASK request is already message 1, so the wait starts at 2. Each round asks for one more
  // message and recounts from the whole history, which makes the order of event and ticks
  // irrelevant: ASK, one event and two ticks end the loop at n = 4 at the latest.
  for (std::size_t n = 2; !(sawEvent && ticks == 2); ++n) {
    auto got = worker.waitFor(n);
    // A short result means that the wait ran out; leaving here keeps the loop from going on
    // without end.
    ASSERT_GE(got.size(), n) << "conversation stalled";
    sawEvent = false;
    ticks = 0;
    for (auto& m : got) {
      if (m->getOperation() == "BOOT_EVENT_NOTIFICATION") {
        sawEvent = true;
        EXPECT_EQ((*m)["EVENT"]["EVENT_NAME"].getString(), "BOOT_APP_STARTUP_EVENT");
        EXPECT_EQ((*m)["Extra"]["k"].getString(), "v");
        EXPECT_TRUE(m->getAuthKey().isValid());
      }
      if (m->getOperation() == "TIMER") {
        ++ticks;
        EXPECT_EQ((*m)["TimerService"]["Tag"].getString(), "tick");
        EXPECT_EQ(m->getAuthKey().authSource(), AuthKey::AUTH_SOURCE_INTERNAL);
      }
    }
  }
  EXPECT_TRUE(worker.shutdown());
}

// Steady traffic to the timer service must not hold back its ticks.
TEST_F(ServicesTest, TimersTickUnderSteadyTraffic) {
  RecordingService worker("busy");
  ASSERT_TRUE(worker.startup(&main));
  // Atomic because the flooding thread reads it while the test thread clears it.
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    while (flooding) {
      // Names a service and tag that no timer here uses, so the traffic keeps the timer service
      // busy without stopping the timer under test.
      auto stop = MessageUtil::createNewTimerStopMessage("nobody", "none");
      main.postMessage(stop);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto start = MessageUtil::createNewTimerStartMessage("busy", "t", 0, 1);
  main.postMessage(start);
  auto got = worker.waitFor(1);
  // The thread is stopped and joined before the first assertion that could return early, because
  // destroying a joinable std::thread terminates the process.
  flooding = false;
  flood.join();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->getOperation(), "TIMER");
  EXPECT_TRUE(worker.shutdown());
}

TEST_F(ServicesTest, ServicesRefuseMessagesWithoutTheInternalKey) {
  RecordingService worker("w");
  ASSERT_TRUE(worker.startup(&main));
  auto subscribe = MessageUtil::createNewEventNotifierSubscribeMessage("w", "E");
  // Owner role and local location do not help: the key's source is the interface, not internal,
  // and the subscription to E must be refused.
  subscribe->setAuthKey(
      AuthKey(AuthKey::AUTH_SOURCE_UI, AuthKey::AUTH_ROLE_OWNER, AuthKey::AUTH_LOCATION_LOCAL, ""));
  main.postMessage(subscribe);
  Message byValue = *MessageUtil::createNewEventNotifierSubscribeMessage("w", "E2");
  main.postMessage(byValue);  // a copy: no valid key
  auto ok = MessageUtil::createNewEventNotifierSubscribeMessage("w", "E3");
  main.postMessage(ok);
  // Works as a marker. The E3 notification can reach the worker only after the subscription to E3
  // was handled, and E and E2 were posted before that one, so their empty sets show refusal rather
  // than delay.
  auto signal = MessageUtil::createNewEventMessage("E3");
  main.postMessage(signal);
  worker.waitFor(1);
  EXPECT_TRUE(notifier.subscribers("E").empty());
  EXPECT_TRUE(notifier.subscribers("E2").empty());
  EXPECT_EQ(notifier.subscribers("E3"), std::set<std::string>{"w"});
  EXPECT_TRUE(worker.shutdown());
}

TEST_F(ServicesTest, EventSubscriptions) {
  RecordingService a("a");
  RecordingService b("b");
  ASSERT_TRUE(a.startup(&main));
  ASSERT_TRUE(b.startup(&main));
  // The service a subscribes to X twice; subscribers form a set, so the first signal must still
  // reach it once.
  for (auto* m : {&a, &b, &a}) {
    auto s = MessageUtil::createNewEventNotifierSubscribeMessage(m->name(), "X");
    main.postMessage(s);
  }
  // A second event for a, so that the unsubscribe-all below has more than one subscription to
  // remove.
  auto y = MessageUtil::createNewEventNotifierSubscribeMessage("a", "Y");
  main.postMessage(y);
  auto signal = MessageUtil::createNewEventMessage("X");
  main.postMessage(signal);
  EXPECT_EQ(a.waitFor(1).size(), 1u);
  EXPECT_EQ(b.waitFor(1).size(), 1u);
  // Each subscriber gets a notification addressed to itself.
  EXPECT_EQ(a.received()[0]->getToService(), "a");
  auto all = MessageUtil::createNewEventNotifierUnSubscribeAllMessage("a");
  main.postMessage(all);
  auto signal2 = MessageUtil::createNewEventMessage("X");
  main.postMessage(signal2);
  // Waiting for b's second notification shows that the second signal has been processed; the count
  // of a is compared after that.
  b.waitFor(2);
  EXPECT_EQ(a.received().size(), 1u);
  EXPECT_TRUE(notifier.subscribers("Y").empty());
  EXPECT_EQ(notifier.subscribers("X"), std::set<std::string>{"b"});
  a.shutdown();
  b.shutdown();
}

TEST_F(ServicesTest, SyncProxyPiecesCancelAndExpiry) {
  // No service called nobody is registered, so the test itself supplies the answers.
  auto request = MessageUtil::createNewMessage("nobody", "ASK");
  auto token = proxy.SyncProxyMessage(request);
  // The request was stamped in place, so the token can be read back from it.
  std::string text = (*request)["SyncProxyService"]["Token"].getString();
  EXPECT_EQ(Poco::UUID(text).version(), Poco::UUID::UUID_RANDOM);
  // Pieces 0 and 1 leave the token pending and -1 closes it. Sent earlier, -1 would make the proxy
  // reject the remaining pieces as having an unknown token.
  for (int piece : {0, 1, -1}) {
    auto answer = MessageUtil::createNewMessage("SyncProxyService", "SYNC");
    (*answer)["SyncProxyService"]["Token"] = VariantField(text);
    (*answer)["SyncProxyService"]["PieceNum"] = VariantField(piece);
    main.postMessage(answer);
  }
  for (int piece : {0, 1, -1}) {
    auto got = takeAnswer(*token);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ((*got)["SyncProxyService"]["PieceNum"].getInt(), piece);
  }
  EXPECT_EQ(proxy.pendingCount(), 0u);

  auto second = MessageUtil::createNewMessage("nobody", "ASK");
  auto waiting = proxy.SyncProxyMessage(second);
  // Starts out non-null, so the null seen after the join must come from takeAnswer.
  std::shared_ptr<Message> woke = std::make_shared<Message>();
  std::thread waiter([&] { woke = takeAnswer(*waiting); });
  // It does not matter whether the waiter is already blocked. If it is, the cancel wakes it; if it
  // starts later, it finds the flag set after one 10 ms wait.
  proxy.cancelSync(waiting->id);
  waiter.join();
  EXPECT_EQ(woke, nullptr);
  EXPECT_TRUE(waiting->cancelled);

  // Unanswered tokens are swept once their time-to-live has passed.
  proxy.setTokenTTL(std::chrono::milliseconds(0));
  auto third = MessageUtil::createNewMessage("nobody", "ASK");
  auto expired = proxy.SyncProxyMessage(third);
  // With a time-to-live of 0 a token of any age has expired, but sweeping happens before a new
  // token is registered. The third token therefore survives its own call, is cancelled by the
  // fourth, and the fourth alone stays pending.
  auto fourth = MessageUtil::createNewMessage("nobody", "ASK");
  proxy.SyncProxyMessage(fourth);
  EXPECT_TRUE(expired->cancelled);
  EXPECT_EQ(proxy.pendingCount(), 1u);
}

// A network request's answer counts only when it comes from the request's destination peer.
TEST_F(ServicesTest, NetworkAnswersOnlyFromTheDestinationPeer) {
  // Takes the carrier message under the network service's name, so the test can open what would be
  // sent to the peer.
  RecordingService network("CoreNetworkService");
  ASSERT_TRUE(network.startup(&main));
  auto request = MessageUtil::createNewMessage("remote", "ASK");
  auto carrier = MessageUtil::createNewMessage("CoreNetworkService", "SEND");
  carrier->setToPeerID(Data::PeerID("bob@10.0.0.2"));
  auto token = proxy.SyncNetProxyMessage(request, carrier);
  auto sent = network.waitFor(1);
  ASSERT_EQ(sent.size(), 1u);
  // The carrier's payload is the flattened request; rebuilding a message from it yields the token
  // as the remote side would read it.
  Message inner(sent[0]->getRawData(), sent[0]->getRawDataLen());
  std::string text = inner["SyncProxyService"]["Token"].getString();
  EXPECT_EQ(Poco::UUID(text).version(), Poco::UUID::UUID_RANDOM);

  auto forged = MessageUtil::createNewMessage("SyncProxyService", "SYNC");
  // Correct token, wrong peer, and posted first: the proxy must drop it and yet keep the token
  // pending for the real answer.
  forged->setFromPeerID(Data::PeerID("mallory@10.0.0.3"));
  (*forged)["SyncProxyService"]["Token"] = VariantField(text);
  main.postMessage(forged);
  auto real = MessageUtil::createNewMessage("SyncProxyService", "SYNC");
  // The upper-case name must still match the destination; the check below shows that the peer ID
  // reads back in lower case.
  real->setFromPeerID(Data::PeerID("BOB@10.0.0.2"));
  (*real)["SyncProxyService"]["Token"] = VariantField(text);
  main.postMessage(real);
  auto got = takeAnswer(*token);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->getFromPeerID().toString(), "bob@10.0.0.2");
  // An empty queue after one answer shows that the other peer's message was not queued behind it.
  EXPECT_EQ(token->answers.size(), 0);
  network.shutdown();
}

TEST(FixedTimerListTest, FiresByPhaseAndRepeats) {
  Misc::FixedTimerList list;
  std::vector<std::string> fired;
  struct Sink {
    std::vector<std::string>* out;
    void on(const void*, Misc::TimerEventInfo& info) { out->push_back(info.tag); }
  } sink{&fired};
  list.getTimerEvent() += Poco::delegate(&sink, &Sink::on);
  // Advances the clock before anything is added, so the timers start from tick 1 and not from
  // zero.
  list.tickClock();  // tick 1
  auto three = std::make_shared<Misc::TimerEventInfo>();
  // Added at tick 1 with interval 2, it is due at ticks 3, 5 and 7; after three repeats it leaves
  // the list.
  three->interval = 2;
  three->tag = "three";
  three->forever = false;
  three->repeatsLeft = 3;
  list.addTimerCallback(three);
  auto twice = std::make_shared<Misc::TimerEventInfo>(*three);
  twice->tag = "dup";
  twice->interval = 1;
  twice->forever = true;
  list.addTimerCallback(twice);
  // Same tag and interval as the previous timer. The list keeps both, and each fires on ticks 2 to
  // 9, giving 2 * 8 = 16 events.
  auto twin = std::make_shared<Misc::TimerEventInfo>(*twice);
  list.addTimerCallback(twin);
  for (int i = 0; i < 8; ++i) list.tickClock();                   // ticks 2..9
  EXPECT_EQ(std::count(fired.begin(), fired.end(), "three"), 3);  // ticks 3, 5, 7
  EXPECT_EQ(std::count(fired.begin(), fired.end(), "dup"), 16);
  EXPECT_EQ(list.size(), 2u);
  list.removeTimerCallback("DEFAULT", "dup");  // removes only the first of the two
  EXPECT_EQ(list.size(), 1u);
  // The delegate points to sink, which is destroyed before list because it was declared later.
  list.getTimerEvent() -= Poco::delegate(&sink, &Sink::on);
}

TEST(AlertQueueTest, BoundReplaceAndGate) {
  setShowNotificationsSource([] { return true; });
  AlertQueue alerts;
  for (int i = 1; i <= 25; ++i)
    alerts.insertItem("k" + std::to_string(i), "s", std::to_string(i), false);
  EXPECT_EQ(alerts.size(), 20u);  // the bound holds after every insert (it used to be 21)
  std::string key, second, third;
  ASSERT_TRUE(alerts.getNextItem(key, second, third));
  // Of 25 inserts the queue keeps the newest 20, so 1 to 5 are gone and 6 is the oldest left.
  EXPECT_EQ(third, "6");

  NotificationQueue notes;
  notes.insertItem("a", "", "1", false);
  notes.insertItem("a", "", "2", false);
  notes.insertItem("b", "", "3", false);
  notes.insertItem("a", "", "4", true);  // removes the older "a" only, appends at the end
  std::vector<std::string> order;
  while (notes.getNextItem(key, second, third)) order.push_back(third);
  EXPECT_EQ(order, (std::vector<std::string>{"2", "3", "4"}));
  // An empty queue must return false and leave the output arguments as they were.
  key = "untouched";
  EXPECT_FALSE(notes.getNextItem(key, second, third));
  EXPECT_EQ(key, "untouched");

  setShowNotificationsSource([] { return false; });
  alerts.insertItem("x", "", "", false);
  // Taking one of the 20 items left 19, and with the switch off the insert adds nothing.
  EXPECT_EQ(alerts.size(), 19u);
  notes.insertItem("x", "", "", false);
  EXPECT_EQ(notes.size(), 0u);
  // Outside embedded mode the notification queue takes the item although the switch is still off.
  notes.embeddedMode(false);
  notes.insertItem("x", "", "", false);
  EXPECT_EQ(notes.size(), 1u);
  // The source outlives this test, so it is reset for the next one, which expects the switch to
  // come from the ini database.
  setShowNotificationsSource(nullptr);
}

TEST(AlertQueueTest, SwitchComesFromTheIniDatabase) {
  // The process ID keeps test runs that happen at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("hx_alert_ini_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto ini = std::make_shared<Misc::IniConfigManager>();
  ini->openDB((dir / "ini.db").string(), "");
  Nelvor::Settings()->setIniConfigManager(ini);
  AlertQueue alerts;
  alerts.insertItem("a", "", "", false);  // no entry: on
  // The entry is read on each insert, so changing it affects a queue that already exists: b is
  // refused and a stays.
  ini->setConfigValue("NELVOR", "SHOW_NOTIFICATIONS", "0");
  alerts.insertItem("b", "", "", false);
  EXPECT_EQ(alerts.size(), 1u);
  Nelvor::Settings()->setIniConfigManager(nullptr);
  alerts.insertItem("c", "", "", false);  // no ini database: off
  EXPECT_EQ(alerts.size(), 1u);
  ini.reset();  // the database closes before its folder goes (Windows keeps open files)
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace Nelvor::System
