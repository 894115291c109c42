#include "messenger/internal/storage/reader/reader.h"

#include "pkg/errors/testing.h"

namespace hx::messenger::reader {
namespace {

using network::EventKind;
using network::Network;

TEST(CompareNetworksTest, CreatedDeletedAndOnlyLargerTimeStampsReindex) {
  std::vector<Network> live = {{"a", "t", "p", 5}, {"b", "t", "p", 5}, {"c", "t", "p", 5}};
  std::vector<Network> fresh = {{"d", "t", "p", 1}, {"a", "t", "p", 6}, {"b", "t", "other", 4},
                                {"e", "t", "p", 1}};
  auto d = CompareNetworks(live, fresh);
  auto ids = [](const std::vector<Network>& v) {
    std::string s;
    for (const auto& n : v) s += n.network_id;
    return s;
  };
  EXPECT_EQ(ids(d.created), "de");
  EXPECT_EQ(ids(d.deleted), "c");
  EXPECT_EQ(ids(d.reindex), "a");  // a smaller stamp or a changed path alone changes nothing
}

TEST(ScanTest, AppliesChangesBeforeEmittingThem) {
  network::LiveNetworks live;
  live.Add({"a", "t", "old", 1});
  live.Add({"gone", "t", "p", 1});
  std::vector<Network> fresh = {{"a", "t", "new", 2}, {"b", "t", "p", 0}};
  std::vector<std::pair<EventKind, std::string>> events;
  HX_ASSERT_OK(Scan([&] { return hx::Result<std::vector<Network>>(fresh); }, live,
                    [&](const network::Event& e) {
                      // the list already holds the change when its event goes out
                      EXPECT_EQ(live.Get(e.Get().network_id).has_value(),
                                e.kind != EventKind::kDeleted);
                      events.emplace_back(e.kind, e.Get().network_id);
                    }));
  EXPECT_EQ(events, (std::vector<std::pair<EventKind, std::string>>{
                        {EventKind::kCreated, "b"}, {EventKind::kDeleted, "gone"},
                        {EventKind::kReindex, "a"}}));
  EXPECT_EQ(live.Get("a")->path, "new");  // a reindex takes the fresh record whole

  auto failing = Scan([] { return hx::Result<std::vector<Network>>(hx::Fail("read failed")); },
                      live, [](const network::Event&) { FAIL(); });
  EXPECT_THAT(failing, hx::testing::ErrorText("read failed"));
}

// The watch waits out a database that does not answer (the list kept as it was, read again at
// the next tick) and ends at the first error of another kind.
TEST(PassReaderTest, WatchWaitsOutAnUnansweringDatabaseAndEndsAtOtherErrors) {
  network::LiveNetworks live;
  live.Add({"a", "t", "p", 1});
  std::vector<hx::Result<std::vector<Network>>> passes = {
      hx::Fail(hx::kUnavailable, "No suitable servers found"),
      hx::Fail(hx::kTimeout, "socket timed out"),
      std::vector<Network>{{"a", "t", "p", 1}, {"b", "t", "p", 1}},
      hx::Fail(hx::kUnavailable, "connection refused"),
      hx::Fail(hx::kInvalidArgument, "realtimeindexingts is not a number"),
      std::vector<Network>{},  // never read: the watch ended before
  };
  std::size_t read = 0;
  PassReader reader(
      "MongoReader", [&] { return passes[read++]; }, [] { return hx::Status{}; }, &live);
  storage::Ticker ticks(std::chrono::milliseconds(1));
  std::vector<std::string> created;
  auto st = reader.Watch(live, ticks,
                         [&](const network::Event& e) { created.push_back(e.Get().network_id); },
                         std::stop_token{});
  EXPECT_THAT(st, hx::testing::ErrorIs(hx::kInvalidArgument));
  EXPECT_EQ(read, 5u);
  EXPECT_EQ(created, std::vector<std::string>{"b"});
  EXPECT_TRUE(live.Get("a").has_value());  // kept through the failed passes
  EXPECT_TRUE(live.Get("b").has_value());
}

}  // namespace
}  // namespace hx::messenger::reader
