#include <xxhash.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "pkg/cuckoo/adaptive_mutex.h"
#include "scanner/networker/store/key_value_db.h"

namespace hx::scanner::store {
namespace {

// One shard of the memory store: an open-addressing table (linear probing, backward-shift
// deletion) whose entries are blocks holding [key size][value size][key][value]. Keeping key and
// value in one block, and no node or string objects around them, holds the cost of an entry near
// its own bytes: the lookup store keeps two keys for every item of the share.
//
// Small entries (the lookup store's keys) are carved from slabs the table owns, with a free list
// per size for the blocks of replaced and erased entries: no allocator header per entry, no
// allocator call under the shard's lock, and a table of millions of keys is freed a slab at a time.
// Larger entries (the item store's batches) are allocated on their own, by the caller outside the
// lock, and marked in their slot. Not thread-safe: the store guards each shard with its mutex.
class Table {
 public:
  // Entries up to this size, header included, live in the slabs.
  static constexpr std::size_t kSmallMax = 256;

  Table() = default;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  ~Table() {
    if (large_ > 0) {
      for (const auto& s : slots_) {
        if (s.large()) std::free(s.blob());
      }
    }
    for (char* slab : slabs_) std::free(slab);
  }

  static std::size_t EntrySize(std::string_view key, std::string_view value) {
    return 8 + key.size() + value.size();
  }
  // The block of a large entry, allocated by the caller before it takes the shard's lock.
  static char* MakeLarge(std::string_view key, std::string_view value) {
    auto* blob = static_cast<char*>(std::malloc(EntrySize(key, value)));
    if (blob == nullptr) throw std::bad_alloc();
    Fill(blob, key, value);
    return blob;
  }

  // Asks the processor to load the slot where a key's probe starts and the end of the current
  // slab, before the caller takes the shard's lock. Reads the table's layout as published by its
  // last growth, without the lock: an out-of-date view only wastes the prefetch, which never
  // faults.
  void Prefetch(std::uint64_t h) const {
    const Slot* slots = view_.load(std::memory_order_relaxed);
    if (slots == nullptr) return;
    __builtin_prefetch(&slots[h & viewMask_.load(std::memory_order_relaxed)], 1);
    __builtin_prefetch(viewNext_.load(std::memory_order_relaxed), 1);
  }

  const char* Find(std::uint64_t h, std::string_view key, std::string_view* value) const {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = h & mask(); !slots_[i].empty(); i = (i + 1) & mask()) {
      if (slots_[i].hash == h && Key(slots_[i].blob()) == key) {
        *value = Value(slots_[i].blob());
        return slots_[i].blob();
      }
    }
    return nullptr;
  }

  // Stores key and value: in a slab block when small, else in `large` (from MakeLarge, owned by
  // the table from here on).
  void Put(std::uint64_t h, std::string_view key, std::string_view value, char* large) {
    if ((count_ + 1) * 4 > slots_.size() * 3) Grow();
    std::size_t i = h & mask();
    for (; !slots_[i].empty(); i = (i + 1) & mask()) {
      if (slots_[i].hash == h && Key(slots_[i].blob()) == key) {
        Release(slots_[i]);
        slots_[i] = Place(h, key, value, large);
        return;
      }
    }
    slots_[i] = Place(h, key, value, large);
    ++count_;
  }

  void Erase(std::uint64_t h, std::string_view key) {
    if (slots_.empty()) return;
    std::size_t i = h & mask();
    for (; !slots_[i].empty(); i = (i + 1) & mask()) {
      if (slots_[i].hash == h && Key(slots_[i].blob()) == key) break;
    }
    if (slots_[i].empty()) return;
    Release(slots_[i]);
    --count_;
    // Shift later entries of the run back so that no lookup stops early at the hole.
    std::size_t hole = i;
    for (std::size_t j = (i + 1) & mask(); !slots_[j].empty(); j = (j + 1) & mask()) {
      const std::size_t home = slots_[j].hash & mask();
      const bool movable = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
      if (movable) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = Slot{};
  }

 private:
  // The block's address, with its lowest bit set for a large entry (blocks are 8-byte aligned).
  struct Slot {
    std::uint64_t hash = 0;
    std::uintptr_t ref = 0;
    bool empty() const { return ref == 0; }
    bool large() const { return (ref & 1) != 0; }
    char* blob() const { return reinterpret_cast<char*>(ref & ~std::uintptr_t{1}); }
  };
  static constexpr std::size_t kSlabMin = 1024;
  static constexpr std::size_t kSlabMax = 16384;

  std::size_t mask() const { return slots_.size() - 1; }
  static std::size_t Rounded(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

  static void Fill(char* blob, std::string_view key, std::string_view value) {
    const auto k = static_cast<std::uint32_t>(key.size());
    const auto v = static_cast<std::uint32_t>(value.size());
    std::memcpy(blob, &k, 4);
    std::memcpy(blob + 4, &v, 4);
    std::memcpy(blob + 8, key.data(), key.size());
    if (!value.empty()) std::memcpy(blob + 8 + key.size(), value.data(), value.size());
  }
  static std::string_view Key(const char* blob) {
    std::uint32_t k;
    std::memcpy(&k, blob, 4);
    return {blob + 8, k};
  }
  static std::string_view Value(const char* blob) {
    std::uint32_t k, v;
    std::memcpy(&k, blob, 4);
    std::memcpy(&v, blob + 4, 4);
    return {blob + 8 + k, v};
  }

  Slot Place(std::uint64_t h, std::string_view key, std::string_view value, char* large) {
    if (large != nullptr) {
      ++large_;
      return {h, reinterpret_cast<std::uintptr_t>(large) | 1};
    }
    char* blob = Carve(Rounded(EntrySize(key, value)));
    Fill(blob, key, value);
    return {h, reinterpret_cast<std::uintptr_t>(blob)};
  }

  // A block of `size` bytes (a multiple of 8, at most kSmallMax): a freed one of that size, or the
  // next bytes of the current slab.
  char* Carve(std::size_t size) {
    char*& head = free_[size / 8];
    if (head != nullptr) {
      char* blob = head;
      std::memcpy(&head, blob, sizeof head);
      return blob;
    }
    if (left_ < size) {
      const std::size_t bytes = slabs_.empty() ? kSlabMin : std::min(kSlabMax, 2 * lastSlab_);
      auto* slab = static_cast<char*>(std::malloc(bytes));
      if (slab == nullptr) throw std::bad_alloc();
      slabs_.push_back(slab);
      lastSlab_ = bytes;
      next_ = slab;
      left_ = bytes;
    }
    char* blob = next_;
    next_ += size;
    left_ -= size;
    viewNext_.store(next_, std::memory_order_relaxed);
    return blob;
  }

  void Release(const Slot& s) {
    char* blob = s.blob();
    if (s.large()) {
      std::free(blob);
      --large_;
      return;
    }
    char*& head = free_[Rounded(EntrySize(Key(blob), Value(blob))) / 8];
    std::memcpy(blob, &head, sizeof head);
    head = blob;
  }

  void Grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    for (const auto& s : old) {
      if (s.empty()) continue;
      std::size_t i = s.hash & mask();
      while (!slots_[i].empty()) i = (i + 1) & mask();
      slots_[i] = s;
    }
    view_.store(slots_.data(), std::memory_order_relaxed);
    viewMask_.store(mask(), std::memory_order_relaxed);
  }

  std::vector<Slot> slots_;
  // The layout for Prefetch, which reads it without the lock.
  std::atomic<const Slot*> view_{nullptr};
  std::atomic<std::size_t> viewMask_{0};
  std::atomic<const char*> viewNext_{nullptr};
  std::size_t count_ = 0;
  std::size_t large_ = 0;  // entries in blocks of their own
  std::vector<char*> slabs_;
  std::size_t lastSlab_ = 0;
  char* next_ = nullptr;  // the free end of the current slab
  std::size_t left_ = 0;
  std::array<char*, kSmallMax / 8 + 1> free_{};  // freed blocks by size / 8, linked through them
};

// The memory store: keys spread over shards by hash, each shard a Table under its own mutex
// (held for one lookup or change only).
class Memory final : public KeyValueDb {
 public:
  hx::Status Close(const hx::Context&) override {
    closed_.store(true);
    return {};
  }

  hx::Result<std::string> Get(const hx::Context&, const ItemKey& key) override {
    if (closed_.load(std::memory_order_relaxed)) return Closed();
    const std::uint64_t h = XXH3_64bits(key.data(), key.size());
    Shard& s = shards_[h >> 56];
    std::lock_guard<hx::structure::AdaptiveMutex> lock(s.mu);
    std::string_view value;
    if (s.table.Find(h, key, &value) == nullptr) return hx::Fail(kNotFound, "");
    return std::string(value);
  }

  hx::Status Set(const hx::Context&, const ItemKey& key, std::string_view value) override {
    if (closed_.load(std::memory_order_relaxed)) return Closed();
    const std::uint64_t h = XXH3_64bits(key.data(), key.size());
    char* large = MakeLarge(key, value);  // allocated outside the shard's lock
    Shard& s = shards_[h >> 56];
    std::lock_guard<hx::structure::AdaptiveMutex> lock(s.mu);
    s.table.Put(h, key, value, large);
    return {};
  }

  hx::Status SetAll(const hx::Context&, std::span<const std::string_view> keys,
                    std::string_view value) override {
    if (closed_.load(std::memory_order_relaxed)) return Closed();
    // The keys' hashes and the loads of their slots first, so that each shard's lock is held
    // for an insertion into cached memory rather than for a cache miss.
    std::vector<std::uint64_t> hashes;
    hashes.reserve(keys.size());
    for (std::string_view key : keys) {
      hashes.push_back(XXH3_64bits(key.data(), key.size()));
      shards_[hashes.back() >> 56].table.Prefetch(hashes.back());
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::uint64_t h = hashes[i];
      char* large = MakeLarge(keys[i], value);
      Shard& s = shards_[h >> 56];
      std::lock_guard<hx::structure::AdaptiveMutex> lock(s.mu);
      s.table.Put(h, keys[i], value, large);
    }
    return {};
  }

  hx::Status Unset(const hx::Context&, const ItemKey& key) override {
    if (closed_.load(std::memory_order_relaxed)) return Closed();
    const std::uint64_t h = XXH3_64bits(key.data(), key.size());
    Shard& s = shards_[h >> 56];
    std::lock_guard<hx::structure::AdaptiveMutex> lock(s.mu);
    s.table.Erase(h, key);
    return {};
  }

 private:
  // The block of an entry too large for the slabs, made before the lock is taken; null otherwise.
  static char* MakeLarge(std::string_view key, std::string_view value) {
    if (Table::EntrySize(key, value) <= Table::kSmallMax) return nullptr;
    return Table::MakeLarge(key, value);
  }

  struct Shard {
    hx::structure::AdaptiveMutex mu;
    Table table;
  };
  static std::unexpected<hx::Error> Closed() {
    return hx::Fail(hx::kClosed, "memory store closed");
  }

  std::array<Shard, 256> shards_;  // chosen by the hash's top byte; tables use the low bits
  std::atomic<bool> closed_{false};
};

}  // namespace

hx::Status KeyValueDb::SetAll(const hx::Context& ctx, std::span<const std::string_view> keys,
                              std::string_view value) {
  for (std::string_view key : keys) {
    if (auto s = Set(ctx, ItemKey(key), value); !s) return s;
  }
  return {};
}

std::unique_ptr<KeyValueDb> NewMemory() { return std::make_unique<Memory>(); }

}  // namespace hx::scanner::store
