// pkg/cuckoo/cuckoo_filter.h: an approximate set of byte strings.
//
// A cuckoo filter with four 16-bit fingerprints per bucket in a plain table. Contain() answers
// "possibly present" (true, wrong with a small probability) or "absent" (false, always right).
// Insert() fails when the table is full; inserting a key twice stores two fingerprints, and
// Remove() takes away one.
//
// Not thread-safe: callers guard a filter with their own mutex (ShardedCuckoo does).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace hx::structure {

class CuckooFilter {
 public:
  // A filter sized for `capacity` keys (at least one bucket of four slots). The whole table is
  // mapped and populated at once (in huge pages where the system offers them): filling it page
  // by page on first touch would cost two faults and a cross-processor TLB flush per page.
  explicit CuckooFilter(std::uint64_t capacity);
  CuckooFilter(const CuckooFilter&) = delete;
  CuckooFilter& operator=(const CuckooFilter&) = delete;

  // Where a key goes: its fingerprint and its two buckets. Finding it reads only the table's
  // size, which never changes, so a caller that guards the filter with a lock can find the places
  // of its keys, and Prefetch their buckets, before it takes the lock.
  struct Place {
    std::uint16_t fp;
    std::uint64_t i1, i2;
  };
  Place Locate(std::string_view key) const;
  // Asks the processor to load the place's two buckets; only a hint, safe without the lock.
  void Prefetch(const Place& place) const;

  // Adds one fingerprint of the key; false when no slot could be found (the filter is full).
  bool Insert(std::string_view key) { return Insert(Locate(key)); }
  bool Insert(const Place& place);
  bool Contain(std::string_view key) const;
  // Removes one fingerprint of the key; false when none was stored.
  bool Remove(std::string_view key);

  std::uint64_t BucketCount() const { return mask_ + 1; }
  // Number of fingerprints stored.
  std::uint64_t Count() const { return count_; }

 private:
  static constexpr int kSlots = 4;
  static constexpr int kMaxKicks = 500;
  static constexpr std::size_t kMapAtLeast = 1 << 21;  // tables from 2 MiB up are mapped
  struct Bucket {
    std::uint16_t fp[kSlots];
  };
  struct Free {
    std::size_t bytes;
    void operator()(Bucket* b) const;
  };

  std::uint64_t AltIndex(std::uint64_t i, std::uint16_t fp) const;
  bool Put(std::uint64_t i, std::uint16_t fp);

  std::uint64_t mask_;
  std::unique_ptr<Bucket[], Free> buckets_;
  std::uint64_t count_ = 0;
  std::uint64_t victim_rng_ = 0x9E3779B97F4A7C15ull;
};

}  // namespace hx::structure
