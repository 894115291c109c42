#include "pkg/cuckoo/cuckoo_filter.h"

#include <xxhash.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <cstdlib>
#include <new>

namespace hx::structure {
namespace {

// The filter's own hash seed: the shard chooser of ShardedCuckoo hashes with a random seed of its
// own, so the bucket index never correlates with the shard a key went to.
constexpr std::uint64_t kFilterSeed = 0x6A09E667F3BCC909ull;

std::uint64_t NextPow2(std::uint64_t n) {
  std::uint64_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

}  // namespace

void CuckooFilter::Free::operator()(Bucket* b) const {
  if (bytes >= kMapAtLeast) {
#ifdef _WIN32
    ::VirtualFree(b, 0, MEM_RELEASE);
#else
    ::munmap(b, bytes);
#endif
  } else {
    std::free(b);
  }
}

CuckooFilter::CuckooFilter(std::uint64_t capacity) : buckets_(nullptr, Free{0}) {
  const std::uint64_t buckets = NextPow2((capacity + kSlots - 1) / kSlots);
  mask_ = buckets - 1;
  const std::size_t bytes = buckets * sizeof(Bucket);
  void* raw;
  if (bytes >= kMapAtLeast) {
#ifdef _WIN32
    raw = ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);  // zeroed
    if (raw == nullptr) throw std::bad_alloc();
#else
    raw = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    ::madvise(raw, bytes, MADV_HUGEPAGE);
#endif
    // Touch every page once now, in order: one fault each, no copy-on-write of the zero page.
    auto* bytesPtr = static_cast<volatile char*>(raw);
    for (std::size_t off = 0; off < bytes; off += 4096) bytesPtr[off] = 0;
  } else {
    raw = std::calloc(buckets, sizeof(Bucket));
    if (raw == nullptr) throw std::bad_alloc();
  }
  buckets_ = std::unique_ptr<Bucket[], Free>(static_cast<Bucket*>(raw), Free{bytes});
}

CuckooFilter::Place CuckooFilter::Locate(std::string_view key) const {
  const std::uint64_t h = XXH3_64bits_withSeed(key.data(), key.size(), kFilterSeed);
  std::uint16_t f = static_cast<std::uint16_t>(h >> 48);
  if (f == 0) f = 1;  // 0 marks an empty slot
  const std::uint64_t i1 = h & mask_;
  return {f, i1, AltIndex(i1, f)};
}

void CuckooFilter::Prefetch(const Place& place) const {
  __builtin_prefetch(&buckets_[place.i1], 1);
  __builtin_prefetch(&buckets_[place.i2], 1);
}

std::uint64_t CuckooFilter::AltIndex(std::uint64_t i, std::uint16_t fp) const {
  // The partner bucket depends on the fingerprint alone, so it can be found again from a stored
  // fingerprint while evicting; the multiplication spreads the 16 bits over the index.
  return (i ^ (static_cast<std::uint64_t>(fp) * 0x5BD1E995ull)) & mask_;
}

bool CuckooFilter::Put(std::uint64_t i, std::uint16_t fp) {
  for (auto& slot : buckets_[i].fp) {
    if (slot == 0) {
      slot = fp;
      return true;
    }
  }
  return false;
}

bool CuckooFilter::Insert(const Place& place) {
  const auto [fp, i1, i2] = place;
  if (Put(i1, fp) || Put(i2, fp)) {
    ++count_;
    return true;
  }
  // Evict: move a random fingerprint to its partner bucket until one finds room. The moved
  // fingerprints are remembered so that a failure can be undone and the filter stays as it was.
  struct Move {
    std::uint64_t bucket;
    int slot;
    std::uint16_t previous;
  };
  Move moves[kMaxKicks];
  std::uint64_t i = (victim_rng_ & 1) ? i1 : i2;
  std::uint16_t carried = fp;
  for (int k = 0; k < kMaxKicks; ++k) {
    victim_rng_ ^= victim_rng_ << 13;
    victim_rng_ ^= victim_rng_ >> 7;
    victim_rng_ ^= victim_rng_ << 17;
    const int slot = static_cast<int>(victim_rng_ % kSlots);
    moves[k] = {i, slot, buckets_[i].fp[slot]};
    std::swap(carried, buckets_[i].fp[slot]);
    i = AltIndex(i, carried);
    if (Put(i, carried)) {
      ++count_;
      return true;
    }
  }
  for (int k = kMaxKicks - 1; k >= 0; --k) {
    buckets_[moves[k].bucket].fp[moves[k].slot] = moves[k].previous;
  }
  return false;
}

bool CuckooFilter::Contain(std::string_view key) const {
  const auto [fp, i1, i2] = Locate(key);
  for (int s = 0; s < kSlots; ++s) {
    if (buckets_[i1].fp[s] == fp || buckets_[i2].fp[s] == fp) return true;
  }
  return false;
}

bool CuckooFilter::Remove(std::string_view key) {
  const auto [fp, i1, i2] = Locate(key);
  for (std::uint64_t i : {i1, i2}) {
    for (auto& slot : buckets_[i].fp) {
      if (slot == fp) {
        slot = 0;
        --count_;
        return true;
      }
    }
  }
  return false;
}

}  // namespace hx::structure
