#include "platform/system/dispatcher.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/system/testing_service.h"
#include "platform/util/message_util.h"

namespace Nelvor::System {
namespace {

using testing::RecordingService;
using Util::MessageUtil;

class DispatcherTest : public ::testing::Test {
 protected:
  DeferredDispatcher deferred;
  MessageDispatcher main{&deferred};

  // Posts a marker and waits for it, so everything posted before it has been delivered.
  void drain(RecordingService& probe, std::size_t seen) {
    auto m = MessageUtil::createNewMessage(probe.name(), "MARK");
    main.postMessage(m);
    probe.waitFor(seen + 1);
  }
};

TEST_F(DispatcherTest, OrdersNormalAndUrgentMessages) {
  RecordingService service("svc");
  ASSERT_TRUE(service.startup(&main));
  // Hold the dispatcher thread so that the queue fills up before delivery starts.
  std::mutex gate;
  std::unique_lock hold(gate);
  RecordingService blocker("blocker");
  std::atomic<bool> holding{false};
  blocker.handler = [&](auto&) {
    holding = true;
    std::lock_guard wait(gate);
  };
  ASSERT_TRUE(blocker.startup(&main));
  auto block = MessageUtil::createNewMessage("blocker", "HOLD");
  main.postMessage(block);
  while (!holding) std::this_thread::yield();
  for (const char* op : {"n1", "n2"}) {
    auto m = MessageUtil::createNewMessage("svc", op);
    main.postMessage(m);
  }
  for (const char* op : {"u1", "u2"}) {
    auto m = MessageUtil::createNewMessage("svc", op);
    main.postUrgentMessage(m);
  }
  hold.unlock();
  auto got = service.waitFor(4);
  std::vector<std::string> ops;
  for (auto& m : got) ops.push_back(m->getOperation());
  // "HOLD" may or may not have been taken before the urgent ones; the service's order is fixed.
  EXPECT_EQ(ops, (std::vector<std::string>{"u2", "u1", "n1", "n2"}));
  EXPECT_TRUE(service.shutdown());
  EXPECT_TRUE(blocker.shutdown());
}

TEST_F(DispatcherTest, RoutesByExactNameAndSurvivesThrowingHandlers) {
  RecordingService service("Svc");
  int thrown = 0;
  service.handler = [&](auto& m) {
    if (m->getOperation() == "poco") {
      ++thrown;
      throw Poco::IOException("x");
    }
    if (m->getOperation() == "std") {
      ++thrown;
      throw std::runtime_error("x");
    }
    if (m->getOperation() == "int") {
      ++thrown;
      throw 42;
    }
  };
  ASSERT_TRUE(service.startup(&main));
  for (const char* op : {"poco", "std", "int"}) {
    auto m = MessageUtil::createNewMessage("Svc", op);
    main.postMessage(m);
  }
  auto lower = MessageUtil::createNewMessage("svc", "lost");
  main.postMessage(lower);
  drain(service, 0);  // throwing deliveries are not recorded; the marker is
  EXPECT_EQ(thrown, 3);
  for (auto& m : service.received()) EXPECT_NE(m->getOperation(), "lost");
  EXPECT_TRUE(service.shutdown());
}

TEST_F(DispatcherTest, RegistrationReachesBothDispatchersAndByValuePostsACopy) {
  RecordingService first("dup");
  RecordingService second("dup");
  ASSERT_TRUE(first.startup(&main));
  ASSERT_TRUE(second.startup(&main));  // refused by the thread: the first keeps the name
  auto viaDeferred = MessageUtil::createNewMessage("dup", "deferred");
  deferred.postMessage(viaDeferred);
  Data::Message byValue;
  byValue.setToService("dup");
  byValue.setOperation("copy");
  byValue.setAuthKey(Data::AuthKey::internal());
  main.postMessage(byValue);
  byValue.setOperation("changed");
  auto got = first.waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  bool sawCopy = false;
  for (auto& m : got) {
    if (m->getOperation() == "copy") {
      sawCopy = true;
      EXPECT_FALSE(m->getAuthKey().isValid());
    }
  }
  EXPECT_TRUE(sawCopy);
  EXPECT_TRUE(second.received().empty());
  EXPECT_TRUE(first.shutdown());
  EXPECT_FALSE(main.isRegistered("dup"));
  EXPECT_FALSE(deferred.isRegistered("dup"));
}

// Unregistering from inside the service's own handler used to block the dispatcher for a minute.
TEST_F(DispatcherTest, UnregistersOnItsOwnThreadAtOnce) {
  RecordingService service("self");
  bool result = false;
  service.handler = [&](auto&) { result = main.Dispatcher::unRegisterMessageHandler(&service); };
  ASSERT_TRUE(service.startup(&main));
  auto m = MessageUtil::createNewMessage("self", "bye");
  main.postMessage(m);
  service.waitFor(1);
  EXPECT_TRUE(result);
  EXPECT_FALSE(main.isRegistered("self"));
  EXPECT_TRUE(deferred.unRegisterMessageHandler(&service));
}

// A removal that times out reports false, and it returns only once no delivery into the service
// is running, so the caller may destroy the service; later messages are not delivered to it.
TEST_F(DispatcherTest, TimedOutUnregistrationFailsAndDetaches) {
  auto service = std::make_unique<RecordingService>("late");
  std::mutex gate;
  std::unique_lock hold(gate);
  std::atomic<bool> inHandler{false};
  std::atomic<bool> finished{false};
  service->handler = [&](auto& m) {
    if (m->getOperation() != "block") return;
    inHandler = true;
    std::lock_guard wait(gate);
    finished = true;
  };
  ASSERT_TRUE(service->startup(&main));
  auto block = MessageUtil::createNewMessage("late", "block");
  main.postMessage(block);
  while (!inHandler) std::this_thread::yield();
  main.setUnregisterTimeout(std::chrono::milliseconds(50));
  bool result = true;
  bool finishedAtReturn = false;
  std::thread remover([&] {
    result = main.Dispatcher::unRegisterMessageHandler(service.get());
    finishedAtReturn = finished;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  hold.unlock();
  remover.join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(finishedAtReturn);
  auto after = MessageUtil::createNewMessage("late", "after");
  deferred.postMessage(after);  // still registered there, but detached
  RecordingService probe("probe");
  ASSERT_TRUE(probe.startup(&main));
  drain(probe, 0);
  auto mark = MessageUtil::createNewMessage("probe", "MARK");
  deferred.postMessage(mark);
  probe.waitFor(2);
  EXPECT_EQ(service->received().size(), 1u);
  service.reset();
  EXPECT_TRUE(deferred.unRegisterMessageHandler(&probe));
  EXPECT_TRUE(main.Dispatcher::unRegisterMessageHandler(&probe));
}

}  // namespace
}  // namespace Nelvor::System
