#include "orchestrator/scheduler/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace hx::orchestrator::scheduler {
namespace {

using ::testing::ElementsAre;

class FakePublisher : public messaging::Publisher {
 public:
  void Close() override { ++closed; }
  hx::Status Publish(std::stop_token, const messaging::ScheduledMessage& m) override {
    if (fail) return hx::Fail("broker down");
    published.push_back(m.MessageId + ":" + m.Data.value_or("<none>"));
    ++count;
    return {};
  }
  std::vector<std::string> published;
  std::atomic<int> count{0};
  bool fail = false;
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
    auto s = Scheduler::New(log::Logger(), pub_, (dir_ / "a" / "b").string(), std::chrono::hours(1));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    s_ = std::move(*s);
    s_->now = [this] { return now_; };
  }
  static std::chrono::system_clock::time_point At(std::int64_t secs) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(secs));
  }
  messaging::ScheduledMessage Msg(std::string id, std::optional<std::string> data = "d") {
    return {"jobs", "acme", std::move(id), "tr", "topic", std::move(data)};
  }

  std::filesystem::path dir_;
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
  ASSERT_TRUE(s_->Close());
  EXPECT_EQ(pub_->closed, 1);
  Open();
  ASSERT_TRUE(s_->Cycle({}));
  EXPECT_THAT(pub_->published, ElementsAre("x:d", "y:d"));
}

TEST_F(SchedulerTest, UndecodableRecordIsDroppedAndTheRestHandled) {
  ASSERT_TRUE(s_->Schedule(Msg("z"), At(now_ - 1)));
  // Write a broken record straight into the store.
  ASSERT_TRUE(s_->Close());
  {
    MDB_env* env;
    ASSERT_EQ(mdb_env_create(&env), 0);
    mdb_env_set_maxdbs(env, 4);
    ASSERT_EQ(mdb_env_open(env, (dir_ / "a" / "b" / "scheduler.db").c_str(), MDB_NOSUBDIR, 0600), 0);
    MDB_txn* txn;
    MDB_dbi dbi;
    mdb_txn_begin(env, nullptr, 0, &txn);
    mdb_dbi_open(txn, "schedules", 0, &dbi);
    std::string k = std::to_string(now_ - 2) + "_bad", v = "{not json";
    MDB_val kv{k.size(), k.data()}, vv{v.size(), v.data()};
    ASSERT_EQ(mdb_put(txn, dbi, &kv, &vv, 0), 0);
    mdb_txn_commit(txn);
    mdb_env_close(env);
  }
  Open();
  ASSERT_TRUE(s_->Cycle({}));
  EXPECT_THAT(pub_->published, ElementsAre("z:d"));
  now_ += 10;
  ASSERT_TRUE(s_->Cycle({}));
  EXPECT_EQ(pub_->published.size(), 1u);
}

TEST_F(SchedulerTest, FileModesAndEmptyStore) {
  ASSERT_TRUE(s_->Cycle({}));  // no bucket yet
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ / "a" / "b" / "scheduler.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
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
