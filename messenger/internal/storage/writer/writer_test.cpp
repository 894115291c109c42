#include "messenger/internal/storage/writer/writer.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <sstream>

#include "pkg/errors/testing.h"
#include "pkg/log/log.h"

namespace hx::messenger::writer {
namespace {

// Records what reaches it; fails the first `fail_first` stores.
class RecordingWriter final : public StorageWriter {
 public:
  void HealthCheck(const StatusSink&, Ticker&, std::stop_token) override {}
  hx::Status StoreEvent(const event::Event& e) override {
    ++calls;
    if (fail_first > 0) {
      --fail_first;
      return hx::Fail("network not found");
    }
    stored.push_back(e);
    return {};
  }
  int fail_first = 0;
  int calls = 0;
  std::vector<event::Event> stored;
};

event::Event MakeEvent(int items) {
  event::Event e;
  e.set_network_id("5f1d7a2b9c3e4d5f6a7b8c9d");
  for (int i = 0; i < items; ++i) {
    auto* it = e.add_items();
    it->set_item_id(std::to_string(i));
    it->set_fullpath("\\\\srv\\share\\f" + std::to_string(i));
  }
  return e;
}

TEST(ChunkWriterTest, SplitsInOrderAndStopsAtTheFirstFailure) {
  const struct {
    int items, chunk;
    std::vector<int> want;
  } kCases[] = {{2001, 1000, {1000, 1000, 1}}, {2500, 1000, {1000, 1000, 500}},
                {0, 1000, {}},                 {3, 1, {1, 1, 1}}};
  for (const auto& c : kCases) {
    auto inner = std::make_shared<RecordingWriter>();
    ChunkWriter w(inner, c.chunk);
    HX_ASSERT_OK(w.StoreEvent(MakeEvent(c.items)));
    std::vector<int> sizes;
    for (const auto& e : inner->stored) {
      sizes.push_back(e.items_size());
      EXPECT_EQ(e.network_id(), "5f1d7a2b9c3e4d5f6a7b8c9d");
    }
    EXPECT_EQ(sizes, c.want) << c.items;
    if (!inner->stored.empty()) {
      EXPECT_EQ(inner->stored.back().items().rbegin()->item_id(), std::to_string(c.items - 1));
    }
  }
  auto failing = std::make_shared<RecordingWriter>();
  failing->fail_first = 1;
  ChunkWriter w(failing, 1000);
  EXPECT_FALSE(w.StoreEvent(MakeEvent(2500)).has_value());
  EXPECT_EQ(failing->calls, 1);  // later chunks are not attempted
}

TEST(RetryWriterTest, PausesAfterEveryFailureAndNamesTheLastError) {
  auto inner = std::make_shared<RecordingWriter>();
  inner->fail_first = 100;
  int pauses = 0;
  RetryWriter w(inner, 5, std::chrono::seconds(15), [&](auto d) {
    EXPECT_EQ(d, std::chrono::seconds(15));
    ++pauses;
  });
  EXPECT_THAT(w.StoreEvent(MakeEvent(1)),
              hx::testing::ErrorText("max retries reached: network not found"));
  EXPECT_EQ(inner->calls, 5);
  EXPECT_EQ(pauses, 5);

  RetryWriter none(inner, -1, std::chrono::seconds(1), [](auto) {});
  EXPECT_THAT(none.StoreEvent(MakeEvent(1)), hx::testing::ErrorText("max retries reached"));

  auto flaky = std::make_shared<RecordingWriter>();
  flaky->fail_first = 2;
  RetryWriter ok(flaky, 5, std::chrono::seconds(1), [](auto) {});
  HX_ASSERT_OK(ok.StoreEvent(MakeEvent(1)));
  EXPECT_EQ(flaky->calls, 3);
}

// Keeps the records of the process's default logger while it lives.
class CapturedLog final : public hx::log::Writer {
 public:
  hx::Status Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    records_.push_back(nlohmann::json::parse(record));
    return {};
  }
  std::vector<nlohmann::json> Find(const std::string& msg) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& r : records_)
      if (r.value("msg", "") == msg) out.push_back(r);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<nlohmann::json> records_;
};

TEST(RetryWriterTest, LogsTheAttemptNumberAsANumber) {
  auto log = std::make_shared<CapturedLog>();
  const hx::log::Logger before = hx::log::Default();
  hx::log::SetDefault(hx::log::Logger(hx::log::Level::kDebug, {log}));
  auto inner = std::make_shared<RecordingWriter>();
  inner->fail_first = 2;
  RetryWriter w(inner, 5, std::chrono::seconds(1), [](auto) {});
  HX_ASSERT_OK(w.StoreEvent(MakeEvent(1)));
  hx::log::SetDefault(before);
  auto retries = log->Find("retrying event");
  ASSERT_EQ(retries.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(retries[i]["retry"].is_number_integer()) << retries[i].dump();
    EXPECT_EQ(retries[i]["retry"], i);
    EXPECT_EQ(retries[i]["error"], "network not found");
  }
}

TEST(StdOuWriterTest, PrintsItemsAsPlainJsonAndStaysHealthy) {
  std::ostringstream out;
  StdOuWriter w(out);
  auto e = MakeEvent(1);
  e.mutable_items(0)->set_action(event::UPDATE);
  e.mutable_items(0)->set_size(12);
  HX_ASSERT_OK(w.StoreEvent(e));
  EXPECT_EQ(out.str(),
            "event items to be stored\n"
            "{\"action\":2,\"item_id\":\"0\",\"fullpath\":\"\\\\\\\\srv\\\\share\\\\f0\",\"size\":12}\n");

  Ticker ticks(std::chrono::milliseconds(1));
  std::stop_source stop;
  std::vector<storage::HealthCheckStatus> seen;
  w.HealthCheck(
      [&](const storage::HealthCheckStatus& s) {
        seen.push_back(s);
        if (seen.size() == 3) stop.request_stop();
      },
      ticks, stop.get_token());
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) {
    EXPECT_TRUE(s.status);
    EXPECT_EQ(s.service_name, "StdOuWriter");
  }
}

}  // namespace
}  // namespace hx::messenger::writer
