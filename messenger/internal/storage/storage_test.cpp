#include "messenger/internal/storage/storage.h"

#include <latch>
#include <semaphore>
#include <thread>

#include "pkg/errors/testing.h"

namespace hx::messenger::storage {
namespace {

// A component whose checks report the scripted statuses, one per tick.
template <ServiceKind kKind>
class Scripted : public StorageReader, public StorageWriter {
 public:
  explicit Scripted(std::vector<bool> script) : script_(std::move(script)) {}
  void HealthCheck(const StatusSink& sink, Ticker& ticks, std::stop_token stop) override {
    size_t i = 0;
    while (i < script_.size() && ticks.Wait(stop)) {
      HealthCheckStatus s{script_[i], "Scripted", kKind, {}};
      if (!s.status) s.error = hx::Error("down");
      sink(s);
      ++i;
    }
  }
  hx::Status InitialScan(network::LiveNetworks&, const NetworkEventSink&) override { return {}; }
  std::vector<network::Network> ListNetworks() override { return {}; }
  hx::Status Watch(network::LiveNetworks&, Ticker&, const NetworkEventSink&,
                   std::stop_token) override {
    return {};
  }
  hx::Status StoreEvent(const event::Event&) override { return {}; }

 private:
  std::vector<bool> script_;
};

TEST(StorageServiceTest, StatusesFlipTheMatchingFlagBeforeTheyAreHandedOn) {
  auto reader = std::make_shared<Scripted<ServiceKind::kReader>>(std::vector<bool>{false});
  auto writer = std::make_shared<Scripted<ServiceKind::kWriter>>(std::vector<bool>{false, true});
  StorageService service(reader, writer);
  EXPECT_TRUE(service.IsReaderHealthy());
  EXPECT_TRUE(service.IsWriterHealthy());

  std::mutex mu;
  std::vector<std::pair<ServiceKind, bool>> seen;
  std::latch done(3);
  std::stop_source stop;
  service.HealthCheck(
      [&](const HealthCheckStatus& s) {
        std::lock_guard lock(mu);
        // The flag already says what the status says.
        bool flag = s.service == ServiceKind::kReader ? service.IsReaderHealthy()
                                                       : service.IsWriterHealthy();
        EXPECT_EQ(flag, s.status);
        seen.emplace_back(s.service, s.status);
        done.count_down();
      },
      std::make_shared<Ticker>(std::chrono::milliseconds(1)), stop.get_token());
  done.wait();
  stop.request_stop();
  EXPECT_FALSE(service.IsReaderHealthy());
  EXPECT_TRUE(service.IsWriterHealthy());
}

// True once `pred` holds; false after 30 s.
template <class F>
bool Until(F pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(TickerTest, TheCallerWaitingLongestTakesTheTick) {
  // Two callers that come back to the ticker after each tick take turns: the reader's and the
  // writer's health checks share one ticker, and neither may go without ticks.
  // A taker notes its turn just after Wait returns: the period is long enough that the other one
  // cannot take the next tick and note it first while the first is held up in between (with 1 ms
  // the two notes came in the other order once under wine on a busy machine).
  Ticker ticks(std::chrono::milliseconds(25));
  std::mutex mu;
  std::vector<int> takers;
  std::counting_semaphore<16> again[2]{std::counting_semaphore<16>(0), std::counting_semaphore<16>(0)};
  auto caller = [&](int id) {
    return std::jthread([&, id](std::stop_token stop) {
      while (ticks.Wait(stop)) {
        {
          std::lock_guard lock(mu);
          takers.push_back(id);
        }
        again[id].acquire();
      }
    });
  };
  auto taken = [&] {
    std::lock_guard lock(mu);
    return takers.size();
  };
  std::jthread callers[2];
  // On every way out: both stop and neither is left waiting for its turn.
  struct Ends {
    std::jthread* callers;
    std::counting_semaphore<16>* again;
    ~Ends() {
      for (int i = 0; i < 2; ++i) callers[i].request_stop();
      for (int i = 0; i < 2; ++i) again[i].release();
    }
  } ends{callers, again};
  callers[0] = caller(0);
  ASSERT_TRUE(Until([&] { return ticks.Waiting() == 1 || taken() == 1; }));
  callers[1] = caller(1);
  // Each round: the longest waiter takes a tick, the other the next one; both then wait again,
  // the first taker first.
  for (std::size_t round = 0; round < 10; ++round) {
    ASSERT_TRUE(Until([&] { return taken() == 2 * (round + 1); })) << round;
    std::vector<int> seen;
    {
      std::lock_guard lock(mu);
      seen.assign(takers.end() - 2, takers.end());
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 1})) << "round " << round;
    // The first taker is back in Wait (or has already taken the next tick) before the second
    // is let go.
    again[seen[0]].release();
    ASSERT_TRUE(Until([&] { return ticks.Waiting() == 1 || taken() > 2 * (round + 1); }));
    again[seen[1]].release();
  }
}

TEST(LiveNetworksTest, AddKeepsOrderAndOnlyUpdatesTheTimeStamp) {
  network::LiveNetworks live;
  live.Add({"a", "t1", "\\\\s\\a", 1});
  live.Add({"b", "t1", "\\\\s\\b", 1});
  live.Add({"a", "t2", "\\\\s\\other", 7});
  auto a = live.Get("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->sync_ts, 7);
  EXPECT_EQ(a->path, "\\\\s\\a");
  live.Remove({"a", "", "", 0});
  live.Remove({"zz", "", "", 0});
  auto list = live.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].network_id, "b");
}

}  // namespace
}  // namespace hx::messenger::storage
