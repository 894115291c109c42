/*
 * Checks the due-time rules against a fixed table of file times, and the queue's order, removal,
 * waiting and cancelling with due-time functions made up for each test. The rule test calls
 * CalculateNextWatch directly and so needs no waiting. The others use the real clock and give a
 * due time of now, the past or an hour ahead, so that Next either returns promptly or has to be
 * stopped.
 */
#include "scanner/networker/scan/supervisor/strategy/priority_queue.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "pkg/errors/testing.h"

namespace hx::scanner::strategy {
namespace {

using namespace std::chrono_literals;
using ::hx::testing::ErrorIs;

// File times from a table: paths missing from it cannot be read.
struct FakeTimes {
  Clock::time_point now = Clock::time_point(std::chrono::seconds(1'800'000'000));
  std::map<std::string, Clock::time_point> modified;
  // The functions refer back to this object, so it must outlive the queue, and later changes to
  // `now` or the table take effect at once.
  FileTimes Times() {
    return {.modified = [this](const std::string& p) -> hx::Result<Clock::time_point> {
              auto it = modified.find(p);
              if (it == modified.end()) return hx::Fail(hx::kNotFound, "stat " + p);
              return it->second;
            },
            .now = [this] { return now; }};
  }
};

TEST(PriorityQueueTest, DueTimeFollowsTheAgeOfTheDirectory) {
  FakeTimes t;
  auto q = NewDefaultPriorityQueue(t.Times());
  const struct {
    Clock::duration age;
    Clock::duration want;
  } kCases[] = {
      {10min, 1s},         {-1h, 1s},         {15min, 10s},        {10h, 20s},
      {3 * 24h, 45s},      {10 * 24h, 90s},   {60 * 24h, 3min},    {150 * 24h, 3min},
      {200 * 24h, 5min},
  };
  for (const auto& c : kCases) {
    t.modified["p"] = t.now - c.age;
    EXPECT_EQ(q->CalculateNextWatch("p") - t.now, c.want)
        << std::chrono::duration_cast<std::chrono::minutes>(c.age).count() << " min old";
  }
  // The path is not in the table, so reading its time fails and it is due immediately.
  EXPECT_EQ(q->CalculateNextWatch("unreadable"), t.now);
}

// Entries due now, from a queue whose due times are all "at once".
std::unique_ptr<PriorityQueue> ImmediateQueue() {
  return std::make_unique<PriorityQueue>([](const std::string&) { return Clock::now(); });
}

TEST(PriorityQueueTest, ForceNextHandsOutEvenRemovedPathsAndFailsWhenEmpty) {
  auto q = ImmediateQueue();
  EXPECT_THAT(q->ForceNext(), ErrorIs(kEmptyQueue));
  EXPECT_EQ(q->ForceNext().error().message(), "empty queue");
  q->Add("a");
  q->Remove("a");
  // The mark set by Remove matters to Next only.
  EXPECT_THAT(q->ForceNext(), hx::testing::IsOkAndHolds(std::string("a")));
}

TEST(PriorityQueueTest, RemoveSkipsEntriesUntilAddedAgain) {
  auto q = ImmediateQueue();
  q->Add("p");
  q->Add("q");
  q->Remove("p");
  // An empty stop token can never be triggered, so this call would block for good if nothing
  // became due.
  auto first = q->Next({});
  HX_ASSERT_OK(first);
  EXPECT_EQ(first->path, "q");
  EXPECT_EQ(q->Len(), 0u);  // p's entry was dropped on the way

  q->Add("p");
  q->Remove("p");
  // The heap now holds two entries for p, one from before the removal, and the single cleared mark
  // frees both.
  q->Add("p");  // clears the mark: both entries of p are served
  EXPECT_EQ(q->Next({})->path, "p");
  EXPECT_EQ(q->Next({})->path, "p");
}

TEST(PriorityQueueTest, EarliestDueComesFirst) {
  // The times lie 99 s apart, well beyond the whole seconds that priorities keep, so the two
  // cannot tie. The later one is added first to show that insertion order does not decide.
  std::map<std::string, Clock::time_point> due = {{"late", Clock::now() - 1s},
                                                  {"early", Clock::now() - 100s}};
  PriorityQueue q([&](const std::string& p) { return due[p]; });
  q.Add("late");
  q.Add("early");
  EXPECT_EQ(q.Next({})->path, "early");
  EXPECT_EQ(q.Next({})->path, "late");
}

TEST(PriorityQueueTest, NextWaitsForAnAddAndIsCancellable) {
  auto q = ImmediateQueue();
  std::jthread adder([&] {
    // The delay makes it likely that Next is already waiting on the empty queue when the entry
    // arrives. The result is the same if it is not.
    std::this_thread::sleep_for(20ms);
    q->Add("x");
  });
  auto got = q->Next({});
  HX_ASSERT_OK(got);
  EXPECT_EQ(got->path, "x");

  std::stop_source stop;
  // Declared after the stop source, so the thread is joined before the source is destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_THAT(q->Next(stop.get_token()), ErrorIs(hx::kCanceled));
}

TEST(PriorityQueueTest, NextHoldsBackAnEntryNotYetDueUntilCancelled) {
  // An hour ahead is far outside the one-second allowance, so only the stop request can end the
  // wait.
  PriorityQueue q([](const std::string&) { return Clock::now() + 1h; });
  q.Add("later");
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(30ms);
    stop.request_stop();
  });
  EXPECT_THAT(q.Next(stop.get_token()), ErrorIs(hx::kCanceled));
  // A cancelled wait takes nothing from the queue, so the entry is still there for a later call.
  EXPECT_EQ(q.Len(), 1u);
}

// Entries are not merged by path: two Adds mean two visits.
TEST(PriorityQueueTest, PathAddedTwiceIsHandedOutTwice) {
  auto q = ImmediateQueue();
  q->Add("d");
  q->Add("d");
  EXPECT_EQ(q->Next({})->path, "d");
  EXPECT_EQ(q->Next({})->path, "d");
  EXPECT_EQ(q->Len(), 0u);
}

}  // namespace
}  // namespace hx::scanner::strategy
