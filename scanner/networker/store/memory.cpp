#include <lz4.h>

#include <array>
#include <cstring>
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
    std::string stored;
    {
      std::lock_guard<hx::structure::AdaptiveMutex> lock(s.mu);
      std::string_view value;
      bool large = false;
      if (!s.table.Find(h, key, &value, &large)) return hx::Fail(kNotFound, "");
      if (!large) return std::string(value);
      stored.assign(value);
    }
    return Unpack(stored);  // outside the shard's lock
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
  // The block of an entry too large for the slabs, made before the lock is taken, its value
  // packed; null otherwise.
  static char* MakeLarge(std::string_view key, std::string_view value) {
    if (!Table::IsLarge(key, value)) return nullptr;
    thread_local std::string scratch;
    return Table::MakeLarge(key, Pack(value, scratch));
  }

  // A large value as it is kept: a mode byte, then the value itself (kRaw) or its size in four
  // bytes and its LZ4 compression (kCompressed), whichever is smaller. The item store's batches,
  // the large values, repeat their folder's path in every item: compressed they take about a
  // third of their size.
  enum Mode : char { kRaw = 0, kCompressed = 1 };
  static std::string_view Pack(std::string_view value, std::string& scratch) {
    if (value.size() <= LZ4_MAX_INPUT_SIZE) {
      const int bound = LZ4_compressBound(static_cast<int>(value.size()));
      scratch.resize(5 + static_cast<std::size_t>(bound));
      const int n = LZ4_compress_default(value.data(), scratch.data() + 5,
                                         static_cast<int>(value.size()), bound);
      if (n > 0 && static_cast<std::size_t>(n) + 4 < value.size()) {
        scratch[0] = kCompressed;
        const auto size = static_cast<std::uint32_t>(value.size());
        std::memcpy(scratch.data() + 1, &size, 4);
        scratch.resize(5 + static_cast<std::size_t>(n));
        return scratch;
      }
    }
    scratch.assign(1, kRaw);
    scratch.append(value);
    return scratch;
  }
  static hx::Result<std::string> Unpack(std::string_view stored) {
    if (!stored.empty() && stored[0] == kRaw) return std::string(stored.substr(1));
    std::uint32_t size = 0;
    if (stored.size() >= 5) std::memcpy(&size, stored.data() + 1, 4);
    std::string value(size, '\0');
    const int n = stored.size() < 5 ? -1
                                    : LZ4_decompress_safe(stored.data() + 5, value.data(),
                                                          static_cast<int>(stored.size() - 5),
                                                          static_cast<int>(size));
    if (n != static_cast<int>(size)) return hx::Fail(hx::kIO, "memory store: damaged value");
    return value;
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
