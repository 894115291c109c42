#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <xxhash.h>

#include "pkg/cuckoo/adaptive_mutex.h"
#include "scanner/networker/store/key_value_db.h"

namespace hx::scanner::store {
namespace {

// One shard of the memory store: an open-addressing table (linear probing, backward-shift
// deletion) whose entries are single allocations holding [key size][value size][key][value].
// Keeping key and value in one block, and no node or string objects around them, holds the cost
// of an entry near its own bytes: the lookup store keeps two keys for every item of the share.
// Not thread-safe: the store guards each shard with its mutex.
class Table {
 public:
  Table() = default;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  ~Table() {
    for (auto& s : slots_) std::free(s.blob);
  }

  const char* Find(std::uint64_t h, std::string_view key, std::string_view* value) const {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = h & mask(); slots_[i].blob != nullptr; i = (i + 1) & mask()) {
      if (slots_[i].hash == h && Key(slots_[i].blob) == key) {
        *value = Value(slots_[i].blob);
        return slots_[i].blob;
      }
    }
    return nullptr;
  }

  // Stores `blob` (made by Make, owned by the table from here on) under its key.
  void Put(std::uint64_t h, char* blob) {
    if ((count_ + 1) * 4 > slots_.size() * 3) Grow();
    const std::string_view key = Key(blob);
    std::size_t i = h & mask();
    for (; slots_[i].blob != nullptr; i = (i + 1) & mask()) {
      if (slots_[i].hash == h && Key(slots_[i].blob) == key) {
        std::free(slots_[i].blob);
        slots_[i].blob = blob;
        return;
      }
    }
    slots_[i] = {h, blob};
    ++count_;
  }

  void Erase(std::uint64_t h, std::string_view key) {
    if (slots_.empty()) return;
    std::size_t i = h & mask();
    for (; slots_[i].blob != nullptr; i = (i + 1) & mask()) {
      if (slots_[i].hash == h && Key(slots_[i].blob) == key) break;
    }
    if (slots_[i].blob == nullptr) return;
    std::free(slots_[i].blob);
    --count_;
    // Shift later entries of the run back so that no lookup stops early at the hole.
    std::size_t hole = i;
    for (std::size_t j = (i + 1) & mask(); slots_[j].blob != nullptr; j = (j + 1) & mask()) {
      const std::size_t home = slots_[j].hash & mask();
      const bool movable = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
      if (movable) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = {0, nullptr};
  }

 // A block holding the key and the value, for Put.
  static char* Make(std::string_view key, std::string_view value) {
    const auto k = static_cast<std::uint32_t>(key.size());
    const auto v = static_cast<std::uint32_t>(value.size());
    auto* blob = static_cast<char*>(std::malloc(8 + key.size() + value.size()));
    if (blob == nullptr) throw std::bad_alloc();
    std::memcpy(blob, &k, 4);
    std::memcpy(blob + 4, &v, 4);
    std::memcpy(blob + 8, key.data(), key.size());
    if (!value.empty()) std::memcpy(blob + 8 + key.size(), value.data(), value.size());
    return blob;
  }
 private:
  struct Slot {
    std::uint64_t hash = 0;
    char* blob = nullptr;
  };
  std::size_t mask() const { return slots_.size() - 1; }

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

  void Grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    for (const auto& s : old) {
      if (s.blob == nullptr) continue;
      std::size_t i = s.hash & mask();
      while (slots_[i].blob != nullptr) i = (i + 1) & mask();
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  std::size_t count_ = 0;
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
    char* blob = Table::Make(key, value);  // allocated outside the shard's lock
    Shard& s = shards_[h >> 56];
    std::lock_guard<hx::structure::AdaptiveMutex> lock(s.mu);
    s.table.Put(h, blob);
    return {};
  }

  hx::Status SetAll(const hx::Context&, std::span<const std::string_view> keys,
                    std::string_view value) override {
    if (closed_.load(std::memory_order_relaxed)) return Closed();
    for (std::string_view key : keys) {
      const std::uint64_t h = XXH3_64bits(key.data(), key.size());
      char* blob = Table::Make(key, value);
      Shard& s = shards_[h >> 56];
      std::lock_guard<hx::structure::AdaptiveMutex> lock(s.mu);
      s.table.Put(h, blob);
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
