#include "orchestrator/management/plugins/messaging/messaging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace hx::orchestrator::management::messaging {
namespace {

using namespace std::chrono_literals;
namespace m = orchestrator::messaging;

class FakeQueue : public m::Queue {
 public:
  hx::Result<m::QueueInfo> info;
  // A slow broker: Info waits until released (or 20 s).
  bool slow = false;
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;        // guarded by mu
  bool released = false;  // guarded by mu
  hx::Result<m::QueueInfo> Info(std::stop_token) override {
    if (slow) {
      std::unique_lock lock(mu);
      ++waiting;
      cv.notify_all();
      cv.wait_for(lock, 20s, [this] { return released; });
    }
    return info;
  }
  hx::Status Purge(std::stop_token) override { return {}; }
};

struct Broker {
  std::deque<std::string> ready;  // ids; bodies are "body-<id>"
  int released = 0;
  bool fail_nack = false;
  bool closed = false;
};

class FakeDelivery : public m::MessageConsumed {
 public:
  FakeDelivery(Broker& b, std::string id) : b_(b), id_(std::move(id)) {}
  hx::Status Ack() override { return {}; }
  std::optional<std::string> Data() const override { return "body-" + id_; }
  hx::Status Discard() override { return {}; }
  bool HasDLQ() const override { return false; }
  std::string Id() const override { return id_; }
  hx::Status Nack() override {
    if (b_.fail_nack) return hx::Fail(hx::kUnavailable, "link detached");
    ++b_.released;
    b_.ready.push_back(id_);  // a released message goes back to the queue's tail
    return {};
  }
  hx::Result<std::int64_t> NotBefore() const override { return hx::Fail(hx::kNotFound, "none"); }
  std::string Queue() const override { return "jobs"; }
  hx::Status SendToDLQ(const m::DLQReason&) override { return {}; }
  std::string Tenant() const override { return "acme"; }
  std::string Topic() const override { return "t." + id_; }
  std::string Trace() const override { return ""; }

 private:
  Broker& b_;
  std::string id_;
};

class FakeConsumer : public m::MessageConsumer {
 public:
  explicit FakeConsumer(Broker& b) : b_(b) {}
  void Close() override { b_.closed = true; }
  hx::Result<m::Delivery> Consume(std::stop_token) override {
    if (b_.ready.empty()) return hx::Fail(hx::kTimeout, "no delivery in time");
    auto id = b_.ready.front();
    b_.ready.pop_front();
    return std::make_shared<FakeDelivery>(b_, id);
  }

 private:
  Broker& b_;
};

class MessagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    queue->info = m::QueueInfo{"hx-server-acme", "jobs", "classic", true, 0, 3};
    auto plugin = std::make_shared<Messaging>(
        log::Logger(sink),
        [this](const std::string& tenant, const std::string& name)
            -> hx::Result<std::shared_ptr<m::Queue>> {
          if (fail_queue) return hx::Fail(hx::kInvalidArgument, "bad queue");
          EXPECT_EQ(tenant, "acme");
          EXPECT_EQ(name, "jobs");
          return std::shared_ptr<m::Queue>(queue);
        },
        [this](std::stop_token, const std::string&, const std::string&,
               log::Logger) -> hx::Result<std::shared_ptr<m::MessageConsumer>> {
          ++consumers_opened;
          return std::shared_ptr<m::MessageConsumer>(std::make_shared<FakeConsumer>(broker));
        });
    auto w = NewWeb({WithHost("127.0.0.1:0"), WithLogger(log::Logger(sink)), WithPlugin(plugin)});
    ASSERT_TRUE(w.has_value());
    web = std::move(*w);
    serving = std::thread([this] { (void)web->Serve(); });
    for (int i = 0; i < 5000 && web->Port() == 0; ++i) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    web->Stop();
    serving.join();
  }
  httplib::Result Get(const std::string& what) {
    httplib::Client c("127.0.0.1", web->Port());
    return c.Get("/messaging/api/v1/acme/queues/jobs/" + what);
  }

  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  std::shared_ptr<FakeQueue> queue = std::make_shared<FakeQueue>();
  Broker broker;
  bool fail_queue = false;
  int consumers_opened = 0;
  std::unique_ptr<Web> web;
  std::thread serving;
};

TEST_F(MessagingTest, Info) {
  auto r = Get("info");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, m::ToJson(*queue->info));
  queue->info = hx::Fail(hx::kNotFound, "vhost not found");
  r = Get("info");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "");
  EXPECT_TRUE(sink->Has("Failed to fetch queue info"));
  fail_queue = true;
  r = Get("export");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_TRUE(sink->Has("Failed to define a new queue object"));
}

// The routes that wait on the broker take at most half of the server's workers: past that a
// request is answered 503 at once, and the server's other routes are answered meanwhile.
TEST_F(MessagingTest, ASlowBrokerTakesAtMostHalfTheWorkers) {
  queue->slow = true;
  const int half = static_cast<int>(hx::http::WorkerCount({}) / 2);
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < half; ++i) {
    callers.emplace_back([&] {
      auto r = Get("info");
      if (r && r->status == 200) ++answered;
    });
  }
  {
    std::unique_lock lock(queue->mu);
    ASSERT_TRUE(queue->cv.wait_for(lock, 20s, [&] { return queue->waiting == half; }));
  }
  for (const char* what : {"info", "export"}) {
    auto r = Get(what);
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->status, 503) << what;
    EXPECT_EQ(r->get_header_value("Retry-After"), "1") << what;
  }
  EXPECT_TRUE(sink->Has("Too many requests waiting on the broker"));
  httplib::Client c("127.0.0.1", web->Port());
  auto ping = c.Get("/check/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
  {
    std::lock_guard lock(queue->mu);
    queue->released = true;
  }
  queue->cv.notify_all();
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered, half);
  auto after = Get("info");  // the places are given back
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(MessagingTest, ExportLeavesMessagesInTheQueue) {
  broker.ready = {"1", "2", "3"};
  auto r = Get("export");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body,
            R"({"name":"jobs","size":3,"exported":3,"items":[)"
            R"({"id":"1","topic":"t.1","data":"body-1"},{"id":"2","topic":"t.2","data":"body-2"},)"
            R"({"id":"3","topic":"t.3","data":"body-3"}]})");
  EXPECT_EQ(broker.released, 3);
  EXPECT_EQ(broker.ready.size(), 3u);
  EXPECT_TRUE(broker.closed);
}

TEST_F(MessagingTest, ExportStopsAtTheFirstRepeatedMessage) {
  // The queue reports five messages but only two come round: the released ones return first.
  queue->info->MessageCount = 5;
  broker.ready = {"1", "2"};
  auto r = Get("export");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto j = nlohmann::json::parse(r->body);
  EXPECT_EQ(j["size"], 5);
  EXPECT_EQ(j["exported"], 2);
  ASSERT_EQ(j["items"].size(), 2u);
  EXPECT_EQ(j["items"][0]["id"], "1");
  EXPECT_EQ(j["items"][1]["id"], "2");
  EXPECT_EQ(broker.ready.size(), 2u);  // the repeated delivery was released too
}

TEST_F(MessagingTest, ExportRefusalsAndFailures) {
  queue->info->MessageCount = 0;
  auto r = Get("export");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"name":"jobs","size":0,"exported":0,"items":null})");
  EXPECT_EQ(consumers_opened, 0);

  queue->info->MessageCount = 3;
  queue->info->ConsumerCount = 1;
  r = Get("export");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, R"({"error":"cannot export a queue that is being consumed"})");

  queue->info->ConsumerCount = 0;
  broker.ready.clear();  // nothing arrives in time
  r = Get("export");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "");
  EXPECT_TRUE(sink->Has("Failed to consume a new message"));
  EXPECT_TRUE(broker.closed);

  broker = Broker{{"1", "2", "3"}};
  broker.fail_nack = true;
  r = Get("export");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_TRUE(sink->Has("Failed to nack a message, aborting"));
}

}  // namespace
}  // namespace hx::orchestrator::management::messaging
