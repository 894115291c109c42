#include "orchestrator/scheduler/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace hx::orchestrator::scheduler {
namespace {

using ::testing::ElementsAre;

class FakePublisher : public messaging::Publisher {
 public:
  void Close() override {
    std::lock_guard l(mu);
    ++closed;
    cv.notify_all();
  }
  // With `block`, a publication waits until the publisher is closed and then fails.
  hx::Status Publish(std::stop_token, const messaging::ScheduledMessage& m) override {
    std::unique_lock l(mu);
    if (block) {
      entered = true;
      cv.notify_all();
      cv.wait(l, [&] { return closed > 0; });
      return hx::Fail("publisher closed");
    }
    if (fail) return hx::Fail("broker down");
    published.push_back(m.MessageId + ":" + m.Data.value_or("<none>"));
    ++count;
    return {};
  }
  void WaitEntered() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return entered; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> published;
  std::atomic<int> count{0};
  bool fail = false;
  bool block = false;
  bool entered = false;
  int closed = 0;
};

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("hx-sched-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    Open();
  }
  void TearDown() override {
    s_.reset();
    std::filesystem::remove_all(dir_);
  }
  void Open() {
    pub_ = std::make_shared<FakePublisher>();
    auto s = Scheduler::New(log::Logger(sink_), pub_, Dir(), std::chrono::hours(1));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    s_ = std::move(*s);
    s_->now = [this] { return now_; };
  }
  std::string Dir() const { return (dir_ / "a" / "b").string(); }
  // Runs `fn` in a write transaction on the store's file while the scheduler is closed, then
  // opens the scheduler again (with a new publisher).
  void WithStore(const std::function<void(MDB_txn*, MDB_dbi)>& fn) {
    ASSERT_TRUE(s_->Close());
    MDB_env* env;
    ASSERT_EQ(mdb_env_create(&env), 0);
    mdb_env_set_maxdbs(env, 4);
    mdb_env_set_mapsize(env, std::size_t{64} << 20);
    ASSERT_EQ(mdb_env_open(env, (Dir() + "/scheduler.db").c_str(), MDB_NOSUBDIR, 0600), 0);
    MDB_txn* txn;
    MDB_dbi dbi;
    ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
    ASSERT_EQ(mdb_dbi_open(txn, "schedules", 0, &dbi), 0);
    fn(txn, dbi);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    mdb_env_close(env);
    Open();
  }
  // Every stored record as key, "=", value.
  std::vector<std::string> Records() {
    std::vector<std::string> out;
    WithStore([&](MDB_txn* txn, MDB_dbi dbi) {
      MDB_cursor* cur;
      ASSERT_EQ(mdb_cursor_open(txn, dbi, &cur), 0);
      MDB_val k, v;
      for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0;
           rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT))
        out.push_back(std::string(static_cast<char*>(k.mv_data), k.mv_size) + "=" +
                      std::string(static_cast<char*>(v.mv_data), v.mv_size));
      mdb_cursor_close(cur);
    });
    return out;
  }
  static std::chrono::system_clock::time_point At(std::int64_t secs) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(secs));
  }
  messaging::ScheduledMessage Msg(std::string id, std::optional<std::string> data = "d") {
    return {"jobs", "acme", std::move(id), "tr", "topic", std::move(data)};
  }

  std::filesystem::path dir_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  std::shared_ptr<FakePublisher> pub_;
  std::unique_ptr<Scheduler> s_;
  std::int64_t now_ = 1700000000;
};

TEST_F(SchedulerTest, PublishesDueMessagesInKeyOrderAfterTheirSecond) {
  ASSERT_TRUE(s_->Schedule(Msg("b"), At(now_)));
  ASSERT_TRUE(s_->Schedule(Msg("a"), At(now_)));
  ASSERT_TRUE(s_->Schedule(Msg("late"), At(now_ + 100)));
  ASSERT_TRUE(s_->Schedule(Msg("old", std::nullopt), At(now_ - 5)));
  ASSERT_TRUE(s_->Schedule(Msg("a", "replaced"), At(now_)));  // same key: replaced
  const std::string fields = R"({"queue":"jobs","tenant":"acme","message_id":")";
  EXPECT_THAT(Records(),
              ElementsAre(R"(1699999995_old=)" + fields + R"(old","trace":"tr","topic":"topic","data":null})",
                          R"(1700000000_a=)" + fields + R"(a","trace":"tr","topic":"topic","data":"cmVwbGFjZWQ="})",
                          R"(1700000000_b=)" + fields + R"(b","trace":"tr","topic":"topic","data":"ZA=="})",
                          R"(1700000100_late=)" + fields + R"(late","trace":"tr","topic":"topic","data":"ZA=="})"));
  ASSERT_TRUE(s_->Cycle({}));
  EXPECT_THAT(pub_->published, ElementsAre("old:<none>"));  // due in this second: not yet
  now_ += 1;
  ASSERT_TRUE(s_->Cycle({}));
  EXPECT_THAT(pub_->published, ElementsAre("old:<none>", "a:replaced", "b:d"));
  ASSERT_TRUE(s_->Cycle({}));
  EXPECT_EQ(pub_->published.size(), 3u);
}

TEST_F(SchedulerTest, FailedPublicationsStayAndRecordsSurviveARestart) {
  ASSERT_TRUE(s_->Schedule(Msg("x"), At(now_ - 10)));
  ASSERT_TRUE(s_->Schedule(Msg("y"), At(now_ - 9)));
  pub_->fail = true;
  ASSERT_TRUE(s_->Cycle({}));
  ASSERT_TRUE(s_->Cycle({}));
  // One error record per record and cycle.
  EXPECT_EQ(sink_->CountOf("Failed to publish scheduled message, will retry next cycle"), 4);
  EXPECT_TRUE(sink_->Has("Failed to publish scheduled message, will retry next cycle", "error",
                         "broker down"));
  EXPECT_TRUE(sink_->Has("Failed to publish scheduled message, will retry next cycle",
                         "message-id", "y"));
  EXPECT_TRUE(sink_->Has("Failed to publish scheduled message, will retry next cycle", "trace",
                         "tr"));
  ASSERT_TRUE(s_->Close());
  EXPECT_EQ(pub_->closed, 1);
  Open();
  ASSERT_TRUE(s_->Cycle({}));
  EXPECT_THAT(pub_->published, ElementsAre("x:d", "y:d"));
}

TEST_F(SchedulerTest, UndecodableRecordIsDroppedAndTheRestHandled) {
  ASSERT_TRUE(s_->Schedule(Msg("z"), At(now_ - 1)));
  WithStore([&](MDB_txn* txn, MDB_dbi dbi) {
    std::string k = std::to_string(now_ - 2) + "_bad", v = "{not json";
    MDB_val kv{k.size(), k.data()}, vv{v.size(), v.data()};
    ASSERT_EQ(mdb_put(txn, dbi, &kv, &vv, 0), 0);
  });
  ASSERT_TRUE(s_->Cycle({}));
  EXPECT_THAT(pub_->published, ElementsAre("z:d"));
  EXPECT_TRUE(sink_->Has("Invalid scheduled message format. Message dropped."));
  EXPECT_TRUE(Records().empty());
}

TEST_F(SchedulerTest, FileModesAndEmptyStore) {
  ASSERT_TRUE(s_->Cycle({}));  // no bucket yet
#ifndef _WIN32  // Windows keeps no mode bits
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ / "a" / "b" / "scheduler.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST_F(SchedulerTest, NewFailures) {
  std::ofstream(dir_ / "file") << "x";
  const struct {
    std::filesystem::path path;
    std::chrono::nanoseconds interval;
    std::string error;  // the start of the error text
  } cases[] = {
      {dir_ / "file", std::chrono::hours(1), "create scheduler data directory: mkdir "},
      {dir_ / "file" / "sub", std::chrono::hours(1), "create scheduler data directory: mkdir "},
      {dir_ / "c", std::chrono::seconds(0), "scheduler interval must be positive"},
      {dir_ / "c", std::chrono::seconds(-5), "scheduler interval must be positive"},
  };
  for (const auto& c : cases) {
    auto s = Scheduler::New(log::Logger(), pub_, c.path.string(), c.interval);
    ASSERT_FALSE(s.has_value()) << c.path;
    EXPECT_TRUE(s.error().message().starts_with(c.error)) << s.error().message();
  }
}

// Close closes the publisher first (which ends the publication in progress), waits for the
// cycle's transaction, then closes the file; later calls fail instead of touching a closed store.
TEST_F(SchedulerTest, CloseWaitsForARunningCycleAndLaterCallsFail) {
  ASSERT_TRUE(s_->Schedule(Msg("w"), At(now_ - 1)));
  pub_->block = true;
  hx::Status cycled;
  std::thread cycle([&] { cycled = s_->Cycle({}); });
  pub_->WaitEntered();
  ASSERT_TRUE(s_->Close());
  cycle.join();
  EXPECT_TRUE(cycled.has_value());
  ASSERT_TRUE(s_->Close());
  EXPECT_EQ(pub_->closed, 1);

  auto scheduled = s_->Schedule(Msg("later"), At(now_));
  ASSERT_FALSE(scheduled.has_value());
  EXPECT_TRUE(hx::is(scheduled.error(), kPersist));
  EXPECT_TRUE(hx::is(scheduled.error(), hx::kClosed));
  EXPECT_EQ(scheduled.error().message(), "failed to persist scheduled message\ndatabase not open");
  auto st = s_->Cycle({});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(hx::is(st.error(), hx::kClosed));

  Open();  // the failed publication kept its record
  ASSERT_TRUE(s_->Cycle({}));
  EXPECT_THAT(pub_->published, ElementsAre("w:d"));
}

// Ids longer than a key of the store and more data than the first memory map holds.
TEST_F(SchedulerTest, LongIdsAndLargeStores) {
  const std::string long_a(1000, 'a'), long_b = std::string(999, 'a') + "b";
  ASSERT_TRUE(s_->Schedule(Msg(long_a, "first"), At(now_ - 1)));
  ASSERT_TRUE(s_->Schedule(Msg(long_a, "second"), At(now_ - 1)));  // same message: replaced
  ASSERT_TRUE(s_->Schedule(Msg(long_b, "other"), At(now_ - 1)));
  const std::string big(std::size_t{1} << 20, 'x');
  for (int i = 0; i < 24; ++i) {
    auto st = s_->Schedule(Msg("big" + std::to_string(i), big), At(now_ - 1));
    ASSERT_TRUE(st.has_value()) << i << ": " << st.error().message();
  }
  ASSERT_TRUE(s_->Cycle({}));
  ASSERT_EQ(pub_->published.size(), 26u);
  EXPECT_EQ(std::count(pub_->published.begin(), pub_->published.end(), long_a + ":second"), 1);
  EXPECT_EQ(std::count(pub_->published.begin(), pub_->published.end(), long_b + ":other"), 1);
  EXPECT_TRUE(Records().empty());
}

TEST_F(SchedulerTest, RunEndsWithCancellation) {
  ASSERT_TRUE(s_->Schedule(Msg("r"), At(now_ - 1)));
  std::stop_source stop;
  std::thread t([&] {
    while (pub_->count.load() == 0) std::this_thread::yield();
    stop.request_stop();
  });
  auto st = s_->Run(stop.get_token());
  t.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(hx::is(st.error(), hx::kCanceled));
}

}  // namespace
}  // namespace hx::orchestrator::scheduler
