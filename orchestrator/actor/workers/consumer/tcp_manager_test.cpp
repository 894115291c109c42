#include "orchestrator/actor/workers/consumer/tcp_manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/errors/testing.h"
#include "pkg/testenv/wait.h"

namespace hx::orchestrator::consumer {
namespace {

using namespace std::chrono_literals;
using hx::testing::ErrorIs;

std::string Script(const char* name) { return std::string(HX_TEST_WORKERS) + "/" + name; }

// A manager over a real PHP worker (its Windows stand-in in a Windows tree).
struct Worker {
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  std::shared_ptr<TCPManager> manager;
  std::atomic<int> ready_calls{0};

  explicit Worker(const char* script = "worker.php", const char* max_messages = "1000") {
    auto port = FindAvailablePort();
    EXPECT_TRUE(port.has_value());
    auto cmd = workers::NewCommand(
        HX_TEST_PHP, {Script(script), "--port", std::to_string(*port), "--memory_limit", "512",
                "--max_messages", max_messages, "--worker_breath_time", "1",
                "--worker_breath_after", "200"});
    manager = std::make_shared<TCPManager>(*port, 1, std::move(cmd), log::Logger(sink));
  }
  ~Worker() { manager->Stop(false); }
  void Start() { HX_ASSERT_OK(manager->Start([this] { ++ready_calls; })); }
  // Waits for the worker's token; false when the token queue closed instead.
  bool Token() {
    int t;
    return manager->Available().Recv(t, {}, std::chrono::steady_clock::now() + 30s) ==
           ChanStatus::kOk;
  }
  hx::Result<bool> Send(std::string id, std::string topic, std::chrono::nanoseconds timeout = 10s) {
    return manager->Handle({std::move(id), std::move(topic), "{\"a\":1}", "trace-1"}, timeout);
  }
};

TEST(FrameTest, HeaderAndEscaping) {
  EXPECT_EQ(FrameHeader(123), "SIZE=0000000000000123");
  EXPECT_EQ(FrameHeader(123).size(), 21u);
  EXPECT_EQ(FrameHeader(0), "SIZE=0000000000000000");
  EXPECT_EQ(FrameHeader(9999999999999999), "SIZE=9999999999999999");
  EXPECT_EQ(EncodeMessage({"42", "mail.send", "a<b>&c \"q\" \\ \n\t\x01", ""}),
            R"({"id":"42","topic":"mail.send","data":"a\u003cb\u003e\u0026c \"q\" \\ \n\t\u0001","trace":""})");
  EXPECT_EQ(EncodeMessage({"", "", "line\xe2\x80\xa8sep\xe2\x80\xa9 \xc3\xa9 bad\xff end", ""}),
            "{\"id\":\"\",\"topic\":\"\",\"data\":\"line\\u2028sep\\u2029 \xc3\xa9 bad\xef\xbf\xbd end\",\"trace\":\"\"}");
}

TEST(TCPManagerTest, VerdictsAndTokens) {
  Worker w;
  w.Start();
  ASSERT_TRUE(w.Token());
  EXPECT_THAT(w.Send("1", "ok"), hx::testing::IsOkAndHolds(true));
  // The callback runs on the output watcher's thread right after the token went in.
  hx::testenv::WaitUntil([&] { return w.ready_calls.load() != 0; });
  EXPECT_EQ(w.ready_calls.load(), 1);
  ASSERT_TRUE(w.Token());  // "next" gave the token back
  EXPECT_THAT(w.Send("2", "failed"), hx::testing::IsOkAndHolds(false));
  ASSERT_TRUE(w.Token());
  EXPECT_THAT(w.Send("3", "noid"), hx::testing::IsOkAndHolds(true));
  ASSERT_TRUE(w.Token());
  EXPECT_THAT(w.Send("4", "wrongid"), hx::testing::IsOkAndHolds(true));
  EXPECT_TRUE(w.sink->Has("Discarding TCP response with mismatched message id", "got", "not-4"));
  EXPECT_TRUE(w.sink->Has("Discarding TCP response with mismatched message id", "message-id", "4"));
  EXPECT_TRUE(w.sink->Has("Discarding TCP response with mismatched message id", "trace", "trace-1"));
  ASSERT_TRUE(w.Token());
  EXPECT_THAT(w.Send("5", "echo"), hx::testing::IsOkAndHolds(true));
  // The output watchers log on their own threads: wait for the lines.
  hx::testenv::WaitUntil([&] {
    return w.sink->Has("TCP server STDOUT entry") && w.sink->Has("TCP server STDERR entry");
  });
  EXPECT_TRUE(w.sink->Has("TCP server STDOUT entry", "line",
                          R"(got {"id":"5","topic":"echo","data":"{\"a\":1}","trace":"trace-1"})"));
  EXPECT_TRUE(w.sink->Has("TCP server STDERR entry"));
  EXPECT_FALSE(w.manager->Closed());
}

// A second verdict left behind by one message never settles the next one.
TEST(TCPManagerTest, StaleVerdictIsNotTakenByTheNextMessage) {
  Worker w;
  w.Start();
  ASSERT_TRUE(w.Token());
  EXPECT_THAT(w.Send("1", "twicenoid"), hx::testing::IsOkAndHolds(true));
  ASSERT_TRUE(w.Token());
  EXPECT_THAT(w.Send("2", "hang", 300ms), ErrorIs(kHandlingTimeout));
  EXPECT_TRUE(w.manager->Closed());
}

// A stale verdict and the right one arriving in one write: the right one settles the message and
// the worker stays; a lone stale verdict is dropped and the wait goes on.
TEST(TCPManagerTest, StaleAndRightVerdictInOneWrite) {
  Worker w;
  w.Start();
  for (const char* id : {"1", "2"}) {
    ASSERT_TRUE(w.Token());
    EXPECT_THAT(w.Send(id, "staleinone", 2s), hx::testing::IsOkAndHolds(true));
    EXPECT_TRUE(w.sink->Has("Discarding TCP response with mismatched message id", "got",
                            std::string("not-") + id));
  }
  EXPECT_FALSE(w.sink->Has("Dropping duplicate message response token"));
  ASSERT_TRUE(w.Token());
  EXPECT_THAT(w.Send("3", "wrongid", 2s), hx::testing::IsOkAndHolds(true));
  ASSERT_TRUE(w.Token());
  EXPECT_THAT(w.Send("4", "ok", 2s), hx::testing::IsOkAndHolds(true));
  EXPECT_FALSE(w.manager->Closed());
}

TEST(TCPManagerTest, StopReplyEndsTheManagerAfterTheVerdict) {
  Worker w;
  w.Start();
  ASSERT_TRUE(w.Token());
  EXPECT_THAT(w.Send("1", "stop"), hx::testing::IsOkAndHolds(true));
  EXPECT_FALSE(w.Token());  // the token queue is closed
  EXPECT_THAT(w.Send("2", "ok"), ErrorIs(kAlreadyClosed));
  EXPECT_THAT(w.manager->Start(nullptr), ErrorIs(kAlreadyClosed));
}

TEST(TCPManagerTest, RecyclesAfterItsMessageBudget) {
  Worker w("worker.php", "2");
  w.Start();
  ASSERT_TRUE(w.Token());
  EXPECT_THAT(w.Send("1", "ok"), hx::testing::IsOkAndHolds(true));
  ASSERT_TRUE(w.Token());
  EXPECT_THAT(w.Send("2", "ok"), hx::testing::IsOkAndHolds(true));
  EXPECT_FALSE(w.Token());
}

TEST(TCPManagerTest, CrashAndTimeout) {
  {
    Worker w;
    w.Start();
    ASSERT_TRUE(w.Token());
    EXPECT_THAT(w.Send("1", "crash"), ErrorIs(kConnectionLost));
    EXPECT_FALSE(w.Token());
  }
  {
    Worker w;
    w.Start();
    ASSERT_TRUE(w.Token());
    EXPECT_THAT(w.Send("1", "hang", 200ms), ErrorIs(kHandlingTimeout));
    EXPECT_FALSE(w.Token());
  }
}

TEST(TCPManagerTest, ServerDownAndNoConnection) {
  {
    Worker w("worker_server_down.php");
    w.Start();
    EXPECT_FALSE(w.Token());
    EXPECT_TRUE(w.sink->Has("Stopping manager due to server down response"));
  }
  {
    Worker w("worker_no_listen.php");
    w.Start();
    ASSERT_TRUE(w.Token());
    EXPECT_THAT(w.Send("1", "ok"), ErrorIs(kNoConnection));
    EXPECT_TRUE(w.sink->Has("Failed to connect to TCP Server"));
    EXPECT_FALSE(w.Token());
  }
}

TEST(TCPManagerTest, GracefulStopWaitsForTheMessageInHand) {
  Worker w;
  w.Start();
  ASSERT_TRUE(w.Token());
  hx::Result<bool> result = false;
  std::thread handler([&] { result = w.Send("1", "slow"); });
  const bool sending =
      hx::testenv::WaitUntil([&] { return w.sink->Has("Sending message content to TCP Server"); });
  EXPECT_TRUE(sending);
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 3; ++i) stoppers.emplace_back([&] { w.manager->Stop(true); });
  for (auto& t : stoppers) t.join();
  handler.join();
  EXPECT_THAT(result, hx::testing::IsOkAndHolds(true));
  EXPECT_EQ(w.sink->CountOf("Stopping TCP Manager"), 1);
  EXPECT_FALSE(w.Token());
}

}  // namespace
}  // namespace hx::orchestrator::consumer
