/*
 * Routes each key to one shard by the low bits of its seeded hash and runs the filter work under
 * that shard's mutex. Single-key calls get there through getBucket, while InsertAll hashes its
 * whole batch first and then visits the shards in order; both rely on shardAt to build a missing
 * shard. The shared total size_ changes only after a filter reports success and outside the
 * shard's mutex, so during concurrent calls Size() can briefly differ from what the filters hold.
 */
#include "pkg/cuckoo/sharded_cuckoo.h"

#include <xxhash.h>

#include <algorithm>
#include <random>
#include <utility>

namespace hx::structure {

const std::error_code kKeyCollision = hx::Sentinel("key collision");

std::uint64_t RoundUpPow2(std::uint64_t n) {
  std::uint64_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

// Two draws fill the upper and lower 32 bits; a zero result is drawn again.
std::uint64_t RandomSeed() {
  std::random_device rd;
  std::uint64_t s = 0;
  while (s == 0) s = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  return s;
}

std::uint64_t Hash(std::uint64_t seed, std::string_view key) {
  return XXH3_64bits_withSeed(key.data(), key.size(), seed);
}

// Members are initialised in declaration order, so shards_ must stay declared before mask_, which
// reads its size. The slots start as null pointers.
ShardedCuckoo::ShardedCuckoo(std::uint64_t shards, std::uint64_t per_shard_capacity)
    : shards_(RoundUpPow2(shards)),
      seed_(RandomSeed()),
      mask_(shards_.size() - 1),
      per_bucket_cap_(per_shard_capacity) {}

// Takes no lock: no other thread may still be using the structure. Deleting the null slots does
// nothing.
ShardedCuckoo::~ShardedCuckoo() {
  for (auto& s : shards_) delete s.load();
}

std::unique_ptr<ShardedCuckoo> NewShardedCuckoo(std::uint64_t shards, std::uint64_t capacity) {
  return std::make_unique<ShardedCuckoo>(shards, capacity);
}

// With 8 shards mask_ is 7, so the hash's low three bits pick the shard.
ShardedCuckoo::Shard& ShardedCuckoo::getBucket(std::string_view key) {
  return shardAt(Hash(seed_, key) & mask_);
}

ShardedCuckoo::Shard& ShardedCuckoo::shardAt(std::uint64_t index) {
  auto& slot = shards_[index];
  if (Shard* s = slot.load(std::memory_order_acquire)) return *s;
  std::lock_guard<std::mutex> guard(lock_);
  // Another thread may have filled the slot while this one waited; storing a second shard would
  // lose the first one's keys.
  if (Shard* s = slot.load(std::memory_order_acquire)) return *s;
  auto* s = new Shard(per_bucket_cap_);
  // The release store pairs with the acquire loads above, so a reader that sees the pointer also
  // sees the finished shard. The slot is not replaced afterwards, so returned references last
  // until destruction.
  slot.store(s, std::memory_order_release);
  return *s;
}

hx::Status ShardedCuckoo::Insert(std::string_view key) {
  Shard& s = getBucket(key);
  {
    std::lock_guard<AdaptiveMutex> guard(s.mu);
    if (!s.filter.Insert(key)) return hx::Fail(kKeyCollision, "");
  }
  size_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

void ShardedCuckoo::InsertAll(std::span<const std::string_view> keys,
                              const std::function<void(std::string_view)>& refused) {
  // Everything but the insertion itself happens before the shard's lock: the keys' hashes, their
  // places in the filters, and the loads of the buckets they go to. The lock is then held for a
  // few nanoseconds per key instead of a hash and two cache misses.
  struct Pending {
    std::uint64_t shard;
    CuckooFilter::Place place;
    std::string_view key;
  };
  std::vector<Pending> pending;
  pending.reserve(keys.size());
  for (std::string_view key : keys) {
    const std::uint64_t index = Hash(seed_, key) & mask_;
    const CuckooFilter& filter = shardAt(index).filter;
    pending.push_back({index, filter.Locate(key), key});
    filter.Prefetch(pending.back().place);
  }
  // Puts the keys of one shard side by side. The sort is not stable, so which keys a full shard
  // refuses need not follow input order.
  std::sort(pending.begin(), pending.end(),
            [](const Pending& a, const Pending& b) { return a.shard < b.shard; });
  std::int64_t added = 0;
  for (std::size_t i = 0; i < pending.size();) {
    Shard& s = shardAt(pending[i].shard);
    std::size_t j = i;
    std::lock_guard<AdaptiveMutex> guard(s.mu);
    for (; j < pending.size() && pending[j].shard == pending[i].shard; ++j) {
      if (s.filter.Insert(pending[j].place)) {
        ++added;
      } else if (refused) {
        // Runs with the shard's mutex held, so the callback must not insert, look up or remove
        // keys here.
        refused(pending[j].key);
      }
    }
    i = j;
  }
  size_.fetch_add(added, std::memory_order_relaxed);
}

bool ShardedCuckoo::Contain(std::string_view key) {
  Shard& s = getBucket(key);
  // Even a lookup needs the mutex: an eviction in progress carries a fingerprint that is in
  // neither of its buckets.
  std::lock_guard<AdaptiveMutex> guard(s.mu);
  return s.filter.Contain(key);
}

hx::Status ShardedCuckoo::Remove(std::string_view key) {
  Shard& s = getBucket(key);
  bool removed;
  {
    std::lock_guard<AdaptiveMutex> guard(s.mu);
    removed = s.filter.Remove(key);
  }
  // A key that was not stored ("key not found" in the shard) is no failure of Remove.
  if (removed) size_.fetch_sub(1, std::memory_order_relaxed);
  return {};
}

std::uint64_t ShardedCuckoo::CreatedShards() const {
  std::uint64_t n = 0;
  for (const auto& s : shards_) n += s.load(std::memory_order_acquire) != nullptr;
  return n;
}

}  // namespace hx::structure
