/*
 * Exercises the sharded filter through its public calls: rounding, counting, refusal, batches,
 * lazy creation, accuracy and threads. Shard choice depends on a random seed, so the tests use
 * either a single shard or expectations that do not depend on where a key lands.
 */
#include "pkg/cuckoo/sharded_cuckoo.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pkg/errors/testing.h"

namespace hx::structure {
namespace {

using ::hx::testing::ErrorIs;

TEST(ShardedCuckooTest, ShardCountIsRoundedUpToAPowerOfTwo) {
  const struct {
    std::uint64_t asked, want;
  } kCases[] = {{3, 4}, {1, 1}, {0, 1}, {1024, 1024}, {1000, 1024}, {5, 8}};
  for (const auto& c : kCases) {
    EXPECT_EQ(ShardedCuckoo(c.asked, 16).ShardCount(), c.want) << c.asked;
  }
}

// Both copies have the same fingerprint and occupy two slots, so the first Remove must leave one
// for Contain to find.
TEST(ShardedCuckooTest, DuplicatesAreCountedAndRemovedOneAtATime) {
  ShardedCuckoo f(4, 1000);
  HX_ASSERT_OK(f.Insert("a"));
  HX_ASSERT_OK(f.Insert("a"));
  EXPECT_EQ(f.Size(), 2);
  HX_ASSERT_OK(f.Remove("a"));
  EXPECT_EQ(f.Size(), 1);
  EXPECT_TRUE(f.Contain("a"));
  HX_ASSERT_OK(f.Remove("a"));
  EXPECT_EQ(f.Size(), 0);
  EXPECT_FALSE(f.Contain("a"));
}

TEST(ShardedCuckooTest, RemovingAnUnknownKeySucceedsAndCountsNothing) {
  ShardedCuckoo f(4, 1000);
  HX_ASSERT_OK(f.Insert("a"));
  HX_EXPECT_OK(f.Remove("never-inserted"));
  EXPECT_EQ(f.Size(), 1);
}

// With one bucket the index mask is 0, so both candidate buckets are the same. The fifth key, k4,
// shuffles fingerprints inside it until the kicks run out, and the undo must then restore the
// first four.
TEST(ShardedCuckooTest, FullShardRefusesWithKeyCollisionAndKeepsWhatItHad) {
  ShardedCuckoo f(1, 4);  // one bucket of four slots
  std::vector<std::string> stored;
  hx::Status last;
  for (int i = 0; i < 100; ++i) {
    std::string key = "k" + std::to_string(i);
    last = f.Insert(key);
    if (!last) break;
    stored.push_back(key);
  }
  EXPECT_THAT(last, ErrorIs(kKeyCollision));
  EXPECT_EQ(last.error().message(), "key collision");
  EXPECT_EQ(f.Size(), static_cast<std::int64_t>(stored.size()));
  EXPECT_EQ(stored.size(), 4u);
  for (const auto& k : stored) EXPECT_TRUE(f.Contain(k)) << k;
}

// The six keys compete for four slots, so two are refused; the test checks how many, not which, as
// the batch is sorted before insertion.
TEST(ShardedCuckooTest, InsertAllCountsWhatFitsAndReportsWhatNot) {
  ShardedCuckoo f(1, 4);  // room for four keys
  std::vector<std::string> storage;
  for (int i = 0; i < 6; ++i) storage.push_back("k" + std::to_string(i));
  // These views point into the strings of storage, which must stay unchanged while they are used.
  std::vector<std::string_view> keys(storage.begin(), storage.end());
  std::vector<std::string> refused;
  f.InsertAll(keys, [&](std::string_view k) { refused.emplace_back(k); });
  EXPECT_EQ(f.Size(), 4);
  EXPECT_EQ(refused.size(), 2u);
  ShardedCuckoo g(8, 1000);
  // A null callback is accepted; here there is ample room, so nothing is refused.
  g.InsertAll(keys, nullptr);
  EXPECT_EQ(g.Size(), 6);
  for (const auto& k : storage) EXPECT_TRUE(g.Contain(k)) << k;
}

TEST(ShardedCuckooTest, ContainOnEmptyCreatesOnlyTheShardItMapsTo) {
  ShardedCuckoo f(8, 1000);
  EXPECT_EQ(f.CreatedShards(), 0u);
  EXPECT_FALSE(f.Contain("x"));
  EXPECT_EQ(f.CreatedShards(), 1u);
}

// Near its capacity the filter still takes every key, and absent keys are rarely reported.
TEST(ShardedCuckooTest, HoldsItsCapacityWithFewFalsePositives) {
  // 60000 keys in 65536 slots is a load of about 92%. Each shard gets about 15000 keys for its
  // 16384 slots, which leaves room for the uneven split of a random seed.
  const int n = 60000;
  ShardedCuckoo f(4, 16384);  // 4 shards of 4096 buckets x 4 slots = 65536 slots
  for (int i = 0; i < n; ++i) HX_ASSERT_OK(f.Insert("/share/dir/file" + std::to_string(i)));
  EXPECT_EQ(f.Size(), n);
  for (int i = 0; i < n; ++i) ASSERT_TRUE(f.Contain("/share/dir/file" + std::to_string(i)));
  int false_positives = 0;
  for (int i = 0; i < n; ++i) false_positives += f.Contain("/other/" + std::to_string(i));
  // A lookup compares up to eight slots with a 16-bit value, so about 7 false hits are expected
  // against the 600 allowed.
  EXPECT_LT(false_positives, n / 100);  // 16-bit fingerprints: about 0.01%
}

// Eight threads insert 5000 distinct keys each, racing to create the same four shards; a lost
// shard or count update would show in the totals.
TEST(ShardedCuckooTest, ConcurrentInsertsAreAllCounted) {
  ShardedCuckoo f(4, 100000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&f, t] {
      for (int i = 0; i < 5000; ++i) {
        ASSERT_TRUE(f.Insert(std::to_string(t) + "/" + std::to_string(i)).has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(f.Size(), 40000);
  EXPECT_EQ(f.CreatedShards(), 4u);
}

}  // namespace
}  // namespace hx::structure
