// scanner/networker/store/memory_table.h: the hash table behind one shard of the memory store
// (internal to the store; here so that its tests can reach it).
//
// An open-addressing table (linear probing, backward-shift deletion) whose entries are blocks
// holding [key size][value size][key][value]. Keeping key and value in one block, and no node or
// string objects around them, holds the cost of an entry near its own bytes: the lookup store
// keeps two keys for every item of the share.
//
// A slot is 8 bytes: the block's address (47 bits, what a user-space address on x86-64 and every
// 32-bit address fits in), a flag for a large entry, and 16 bits of the key's hash. A key's home
// slot is the hash bits just below the top byte (the store's shard) taken as a fraction of the slot
// count, so the tag also holds a slot's home position while the table has at most 2^16 slots; past
// that, growth and deletion hash the key again from its block. Slot counts go by halves and thirds
// (16, 24, 32, 48, ...) rather than doublings.
//
// Small entries (the lookup store's keys) are carved from slabs the table owns, with a free list
// per size for the blocks of replaced and erased entries: no allocator header per entry, no
// allocator call under the shard's lock, and a table of millions of keys is freed a slab at a time.
// Larger entries (the item store's batches) are allocated on their own, by the caller outside the
// lock, and marked in their slot. Not thread-safe: the store guards each shard with its mutex.
#pragma once

#include <xxhash.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "os/page_memory.h"

namespace hx::scanner::store::internal {

class Table {
 public:
  // Entries up to this size, header included, live in the slabs.
  static constexpr std::size_t kSmallMax = 256;
  // The hash bits a slot keeps; a test may keep fewer to reach the tables past their range.
  static constexpr int kTagBits = 16;

  explicit Table(int tagBits = kTagBits) : tagBits_(tagBits) {}
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  ~Table() {
    if (large_ > 0) {
      for (const Slot s : slots_) {
        if (s != 0 && Large(s)) std::free(Blob(s));
      }
    }
    for (char* slab : slabs_) std::free(slab);
  }

  static std::uint64_t Hash(std::string_view key) { return XXH3_64bits(key.data(), key.size()); }

  // True when the entry goes into a block of its own (made by MakeLarge).
  static bool IsLarge(std::string_view key, std::string_view value) {
    return kSmallHeader + key.size() + value.size() > kSmallMax;
  }
  // The block of a large entry, allocated by the caller before it takes the shard's lock.
  static char* MakeLarge(std::string_view key, std::string_view value) {
    char* blob = Checked(std::malloc(kLargeHeader + key.size() + value.size()));
    const auto k = static_cast<std::uint32_t>(key.size());
    const auto v = static_cast<std::uint32_t>(value.size());
    std::memcpy(blob, &k, 4);
    std::memcpy(blob + 4, &v, 4);
    std::memcpy(blob + kLargeHeader, key.data(), key.size());
    if (!value.empty()) std::memcpy(blob + kLargeHeader + key.size(), value.data(), value.size());
    return blob;
  }

  // Asks the processor to load the slot where a key's probe starts and the end of the current
  // slab, before the caller takes the shard's lock. Reads the table's layout as published by its
  // last growth, without the lock: an out-of-date view only wastes the prefetch, which never
  // faults.
  void Prefetch(std::uint64_t h) const {
    const Slot* slots = view_.load(std::memory_order_relaxed);
    if (slots == nullptr) return;
    const std::size_t size = viewSize_.load(std::memory_order_relaxed);
    __builtin_prefetch(&slots[IndexIn(h, size, tagBits_)], 1);
    __builtin_prefetch(viewNext_.load(std::memory_order_relaxed), 1);
  }

  // The entry's value, or false when the key is absent; `large` (when given) tells whether the
  // entry is in a block of its own.
  bool Find(std::uint64_t h, std::string_view key, std::string_view* value,
            bool* large = nullptr) const {
    if (slots_.empty()) return false;
    const Slot tag = TagOf(h);
    for (std::size_t i = Index(h); slots_[i] != 0; i = Next(i)) {
      const Slot s = slots_[i];
      if ((s & kTagMask) == tag && Key(s) == key) {
        *value = Value(s);
        if (large != nullptr) *large = Large(s);
        return true;
      }
    }
    return false;
  }

  // Stores key and value: in a slab block when small, else in `large` (from MakeLarge, owned by
  // the table from here on). True when the key is new, false when its entry was replaced.
  bool Put(std::uint64_t h, std::string_view key, std::string_view value, char* large) {
    if ((count_ + 1) * 4 > slots_.size() * 3) Grow();
    const Slot tag = TagOf(h);
    std::size_t i = Index(h);
    for (; slots_[i] != 0; i = Next(i)) {
      if ((slots_[i] & kTagMask) == tag && Key(slots_[i]) == key) {
        Release(slots_[i]);
        slots_[i] = Place(tag, key, value, large);
        return false;
      }
    }
    slots_[i] = Place(tag, key, value, large);
    ++count_;
    return true;
  }

  // True when the key was there.
  bool Erase(std::uint64_t h, std::string_view key) {
    if (slots_.empty()) return false;
    const Slot tag = TagOf(h);
    std::size_t i = Index(h);
    for (; slots_[i] != 0; i = Next(i)) {
      if ((slots_[i] & kTagMask) == tag && Key(slots_[i]) == key) break;
    }
    if (slots_[i] == 0) return false;
    Release(slots_[i]);
    --count_;
    // Shift later entries of the run back so that no lookup stops early at the hole.
    std::size_t hole = i;
    for (std::size_t j = Next(i); slots_[j] != 0; j = Next(j)) {
      const std::size_t home = Home(slots_[j]);
      const bool movable = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
      if (movable) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = 0;
    return true;
  }

 private:
  // [tag: 16][large: 1][address: 47]; 0 is an empty slot.
  using Slot = std::uint64_t;

  // The slots, zeroed. Large arrays are mapped on their own, so that the array a growth leaves
  // behind goes back to the system at once instead of staying in the allocator's free lists (the
  // arrays left behind add up to about the size of the last). Smaller ones come from the
  // allocator: mapping and unmapping every array of a page or more cost the scan's threads fresh
  // zeroed pages and a processor-wide flush at each growth, a third of the store's wall time,
  // for about a byte an item.
  class SlotArray {
   public:
    SlotArray() = default;
    explicit SlotArray(std::size_t size) : size_(size) {
      if (Bytes() >= kMapAtLeast) {
        void* p = hx::os::MapZeroedPages(Bytes());
        if (p == nullptr) throw std::bad_alloc();
        data_ = static_cast<Slot*>(p);
      } else {
        data_ = static_cast<Slot*>(std::calloc(size, sizeof(Slot)));
        if (data_ == nullptr) throw std::bad_alloc();
      }
    }
    SlotArray(SlotArray&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    SlotArray& operator=(SlotArray&& other) noexcept {
      std::swap(data_, other.data_);
      std::swap(size_, other.size_);
      return *this;
    }
    ~SlotArray() {
      if (data_ == nullptr) return;
      if (Bytes() >= kMapAtLeast) {
        hx::os::UnmapPages(data_, Bytes());
      } else {
        std::free(data_);
      }
    }
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    Slot* data() const { return data_; }
    Slot& operator[](std::size_t i) { return data_[i]; }
    Slot operator[](std::size_t i) const { return data_[i]; }
    const Slot* begin() const { return data_; }
    const Slot* end() const { return data_ + size_; }

   private:
    static constexpr std::size_t kMapAtLeast = std::size_t(16) << 20;
    std::size_t Bytes() const { return size_ * sizeof(Slot); }
    Slot* data_ = nullptr;
    std::size_t size_ = 0;
  };

  static constexpr Slot kAddressMask = (Slot{1} << 47) - 1;
  static constexpr Slot kLargeBit = Slot{1} << 47;
  static constexpr Slot kTagMask = ~(kAddressMask | kLargeBit);
  // A small entry's sizes are a byte each (both below kSmallMax); a large one's four bytes each.
  static constexpr std::size_t kSmallHeader = 2;
  static constexpr std::size_t kLargeHeader = 8;
  // The least block carved: a freed block holds the link of its free list.
  static constexpr std::size_t kBlockMin = sizeof(char*);
  static constexpr std::size_t kSlabMin = 1024;
  static constexpr std::size_t kSlabMax = 16384;

  static bool Large(Slot s) { return (s & kLargeBit) != 0; }
  static char* Blob(Slot s) {
    return reinterpret_cast<char*>(static_cast<std::uintptr_t>(s & kAddressMask));
  }
  // A block from the allocator, refused when its address does not fit a slot.
  static char* Checked(void* p) {
    if (p == nullptr || (reinterpret_cast<std::uintptr_t>(p) & ~kAddressMask) != 0) {
      std::free(p);
      throw std::bad_alloc();
    }
    return static_cast<char*>(p);
  }

  std::size_t Next(std::size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }
  // The tag bits of a hash, in their place in a slot.
  Slot TagOf(std::uint64_t h) const {
    const std::uint64_t tag = (h >> (56 - tagBits_)) & ((std::uint64_t{1} << tagBits_) - 1);
    return tag << (64 - tagBits_);
  }
  // Where a key's probe starts in a table of `size` slots: the hash bits below the shard byte
  // taken as a fraction of the size. While the table has no more slots than the tag has values,
  // from the tag's bits alone.
  static std::size_t IndexIn(std::uint64_t h, std::size_t size, int tagBits) {
    const std::uint64_t below = h << 8;
    if (size <= (std::size_t{1} << tagBits)) {
      return static_cast<std::size_t>(((below >> (64 - tagBits)) * size) >> tagBits);
    }
    return static_cast<std::size_t>(((below >> 32) * size) >> 32);  // size below 2^32 (Grow)
  }
  std::size_t Index(std::uint64_t h) const { return IndexIn(h, slots_.size(), tagBits_); }
  // Where an entry's probe starts: read from its tag while the index is no wider, else from its
  // key.
  std::size_t Home(Slot s) const {
    if (slots_.size() <= (std::size_t{1} << tagBits_)) {
      return static_cast<std::size_t>(((s >> (64 - tagBits_)) * slots_.size()) >> tagBits_);
    }
    return Index(Hash(Key(s)));
  }

  static std::string_view Key(Slot s) {
    const char* blob = Blob(s);
    if (Large(s)) {
      std::uint32_t k;
      std::memcpy(&k, blob, 4);
      return {blob + kLargeHeader, k};
    }
    return {blob + kSmallHeader, static_cast<unsigned char>(blob[0])};
  }
  static std::string_view Value(Slot s) {
    const char* blob = Blob(s);
    if (Large(s)) {
      std::uint32_t k, v;
      std::memcpy(&k, blob, 4);
      std::memcpy(&v, blob + 4, 4);
      return {blob + kLargeHeader + k, v};
    }
    const auto k = static_cast<unsigned char>(blob[0]);
    return {blob + kSmallHeader + k, static_cast<unsigned char>(blob[1])};
  }
  static std::size_t BlockSize(std::size_t keySize, std::size_t valueSize) {
    return std::max(kBlockMin, kSmallHeader + keySize + valueSize);
  }

  Slot Place(Slot tag, std::string_view key, std::string_view value, char* large) {
    if (large != nullptr) {
      ++large_;
      return tag | kLargeBit | reinterpret_cast<std::uintptr_t>(large);
    }
    char* blob = Carve(BlockSize(key.size(), value.size()));
    blob[0] = static_cast<char>(key.size());
    blob[1] = static_cast<char>(value.size());
    std::memcpy(blob + kSmallHeader, key.data(), key.size());
    if (!value.empty()) std::memcpy(blob + kSmallHeader + key.size(), value.data(), value.size());
    return tag | reinterpret_cast<std::uintptr_t>(blob);
  }

  // A block of `size` bytes (kBlockMin to kSmallMax): a freed one of that size, or the next bytes
  // of the current slab.
  char* Carve(std::size_t size) {
    char*& head = free_[size];
    if (head != nullptr) {
      char* blob = head;
      std::memcpy(&head, blob, sizeof head);
      return blob;
    }
    if (left_ < size) {
      const std::size_t bytes = slabs_.empty() ? kSlabMin : std::min(kSlabMax, 2 * lastSlab_);
      char* slab = Checked(std::malloc(bytes));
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

  void Release(Slot s) {
    char* blob = Blob(s);
    if (Large(s)) {
      std::free(blob);
      --large_;
      return;
    }
    char*& head = free_[BlockSize(Key(s).size(), Value(s).size())];
    std::memcpy(blob, &head, sizeof head);
    head = blob;
  }

  void Grow() {
    // Sizes of a power of two and of one and a half times one, in turn: each growth adds a half
    // or a third, so the slots stay between half and three quarters full.
    const std::size_t size = slots_.size();
    if (size >= (std::size_t{1} << 31)) throw std::bad_alloc();
    SlotArray old(size == 0 ? 16 : std::has_single_bit(size) ? size / 2 * 3 : size / 3 * 4);
    std::swap(old, slots_);
    for (const Slot s : old) {
      if (s == 0) continue;
      std::size_t i = Home(s);
      while (slots_[i] != 0) i = Next(i);
      slots_[i] = s;
    }
    view_.store(slots_.data(), std::memory_order_relaxed);
    viewSize_.store(slots_.size(), std::memory_order_relaxed);
  }

  const int tagBits_;
  SlotArray slots_;
  // The layout for Prefetch, which reads it without the lock.
  std::atomic<const Slot*> view_{nullptr};
  std::atomic<std::size_t> viewSize_{0};
  std::atomic<const char*> viewNext_{nullptr};
  std::size_t count_ = 0;
  std::size_t large_ = 0;  // entries in blocks of their own
  std::vector<char*> slabs_;
  std::size_t lastSlab_ = 0;
  char* next_ = nullptr;  // the free end of the current slab
  std::size_t left_ = 0;
  std::array<char*, kSmallMax + 1> free_{};  // freed blocks by size, linked through them
};

}  // namespace hx::scanner::store::internal
