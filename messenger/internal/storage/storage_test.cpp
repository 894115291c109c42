#include "messenger/internal/storage/storage.h"

#include <latch>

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
