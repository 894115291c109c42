// pkg/cuckoo/sharded_cuckoo.h: an approximate set of texts split over independently locked shards.
//
// Keys (item ids or full paths) go to one of a power-of-two number of shards by a seeded 64-bit
// hash; each shard is a CuckooFilter of `per_shard_capacity` keys, created the first time a key
// maps to it, and guarded by its own mutex. Contain() can answer true for a key never inserted
// (rarely); it never answers false for a key that was inserted and not removed.
//
// Thread-safe: shards are published with an atomic store after a second look under the creation
// lock, so readers of an existing shard never take that lock; filter work runs under the shard's
// mutex; Size() is an atomic read. The seed is random per structure and per process.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include "pkg/cuckoo/adaptive_mutex.h"
#include "pkg/cuckoo/cuckoo_filter.h"
#include "pkg/errors/error.h"

namespace hx::structure {

// Insert() into a full shard: "key collision".
extern const std::error_code kKeyCollision;

class ShardedCuckoo {
 public:
  // `shards` is raised to the smallest power of two that is at least it, and at least 1.
  ShardedCuckoo(std::uint64_t shards, std::uint64_t per_shard_capacity);
  ShardedCuckoo(const ShardedCuckoo&) = delete;
  ShardedCuckoo& operator=(const ShardedCuckoo&) = delete;
  ~ShardedCuckoo();

  // Adds the key; kKeyCollision when its shard is full (Size() unchanged). A key inserted twice is
  // counted twice.
  hx::Status Insert(std::string_view key);
  // Insert of every key, taking each shard's mutex once for all of its keys (a chunk of keys from
  // many threads then contends far less). Calls `refused` with each key a full shard refused.
  void InsertAll(std::span<const std::string_view> keys,
                 const std::function<void(std::string_view)>& refused);
  bool Contain(std::string_view key);
  // Removes one occurrence of the key; a key that is not stored is no failure.
  hx::Status Remove(std::string_view key);
  // Successful insertions minus successful removals.
  std::int64_t Size() const { return size_.load(std::memory_order_relaxed); }

  std::uint64_t ShardCount() const { return mask_ + 1; }
  // Number of shards created so far (for tests and reports).
  std::uint64_t CreatedShards() const;

 private:
  struct Shard {
    explicit Shard(std::uint64_t capacity) : filter(capacity) {}
    AdaptiveMutex mu;  // held a few hundred nanoseconds per key
    CuckooFilter filter;
  };
  Shard& getBucket(std::string_view key);
  Shard& shardAt(std::uint64_t index);

  std::vector<std::atomic<Shard*>> shards_;
  std::uint64_t seed_;
  std::uint64_t mask_;
  std::mutex lock_;
  std::uint64_t per_bucket_cap_;
  std::atomic<std::int64_t> size_{0};
};

// Builds a ShardedCuckoo of `shards` shards (rounded up as above) of `capacity` keys each.
std::unique_ptr<ShardedCuckoo> NewShardedCuckoo(std::uint64_t shards, std::uint64_t capacity);

// Smallest power of two >= n, and at least 1.
std::uint64_t RoundUpPow2(std::uint64_t n);
// A random non-zero seed for the hashes of this package.
std::uint64_t RandomSeed();
// The seeded 64-bit hash shared by the structures of this package.
std::uint64_t Hash(std::uint64_t seed, std::string_view key);

}  // namespace hx::structure
