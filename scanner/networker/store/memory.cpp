#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "pkg/cuckoo/adaptive_mutex.h"
#include "scanner/networker/store/key_value_db.h"
#include "scanner/networker/store/memory_table.h"

namespace hx::scanner::store {
namespace {

using internal::Table;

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
    const std::uint64_t h = Table::Hash(key);
    Shard& s = shards_[h >> 56];
    std::lock_guard<hx::structure::AdaptiveMutex> lock(s.mu);
    std::string_view value;
    if (!s.table.Find(h, key, &value)) return hx::Fail(kNotFound, "");
    return std::string(value);
  }

  hx::Status Set(const hx::Context&, const ItemKey& key, std::string_view value) override {
    if (closed_.load(std::memory_order_relaxed)) return Closed();
    const std::uint64_t h = Table::Hash(key);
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
      hashes.push_back(Table::Hash(key));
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
    const std::uint64_t h = Table::Hash(key);
    Shard& s = shards_[h >> 56];
    std::lock_guard<hx::structure::AdaptiveMutex> lock(s.mu);
    s.table.Erase(h, key);
    return {};
  }

 private:
  // The block of an entry too large for the slabs, made before the lock is taken; null otherwise.
  static char* MakeLarge(std::string_view key, std::string_view value) {
    return Table::IsLarge(key, value) ? Table::MakeLarge(key, value) : nullptr;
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
