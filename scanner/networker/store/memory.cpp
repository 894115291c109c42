#include <lz4.h>

#include <array>
#include <cstring>
#include <span>
#include <string>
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

// A key as the memory store keeps it. The lookup store holds an item id for every item: 18
// characters, eight lower-case hexadecimal digits, "2e" and eight more, kept as a marker byte and
// the eight bytes the digits spell. A key that begins with a marker byte is kept behind a second
// marker; every other key as it is. Different keys stay different; keys never leave the store,
// so the form is never read back.
constexpr char kPackedMark = '\x01';
constexpr char kEscapeMark = '\x02';
constexpr std::size_t kPackedSize = 9;

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The packed form of an item id into `out`; false for any other key.
bool PackId(std::string_view key, char (&out)[kPackedSize]) {
  if (key.size() != 18 || key[8] != '2' || key[9] != 'e') return false;
  out[0] = kPackedMark;
  for (std::size_t i = 0; i < 8; ++i) {
    const std::size_t at = i < 4 ? 2 * i : 2 * i + 2;
    const int hi = Nibble(key[at]), lo = Nibble(key[at + 1]);
    if (hi < 0 || lo < 0) return false;
    out[1 + i] = static_cast<char>((hi << 4) | lo);
  }
  return true;
}

bool NeedsEscape(std::string_view key) {
  return !key.empty() && (key[0] == kPackedMark || key[0] == kEscapeMark);
}

// The stored form of one key: the key itself, or its form in a buffer of its own.
class StoredKey {
 public:
  explicit StoredKey(std::string_view key) {
    if (PackId(key, packed_)) {
      view_ = {packed_, kPackedSize};
    } else if (NeedsEscape(key)) {
      escaped_.reserve(key.size() + 1);
      escaped_ += kEscapeMark;
      escaped_ += key;
      view_ = escaped_;
    } else {
      view_ = key;
    }
  }
  StoredKey(const StoredKey&) = delete;
  StoredKey& operator=(const StoredKey&) = delete;
  std::string_view view() const { return view_; }

 private:
  char packed_[kPackedSize];
  std::string escaped_;
  std::string_view view_;
};

// The stored forms of many keys, those that differ from their key in one buffer.
std::vector<std::string_view> StoredKeys(std::span<const std::string_view> keys,
                                         std::string& buffer) {
  char packed[kPackedSize];
  std::size_t bytes = 0;
  for (std::string_view key : keys) {
    bytes += PackId(key, packed) ? kPackedSize : NeedsEscape(key) ? key.size() + 1 : 0;
  }
  buffer.clear();
  buffer.reserve(bytes);  // never outgrown below, so the views into it stay valid
  std::vector<std::string_view> views;
  views.reserve(keys.size());
  for (std::string_view key : keys) {
    const std::size_t at = buffer.size();
    if (PackId(key, packed)) {
      buffer.append(packed, kPackedSize);
    } else if (NeedsEscape(key)) {
      buffer += kEscapeMark;
      buffer.append(key);
    } else {
      views.push_back(key);
      continue;
    }
    views.emplace_back(buffer.data() + at, buffer.size() - at);
  }
  return views;
}

// The memory store: keys spread over shards by hash, each shard a Table under its own mutex
// (held for one lookup or change only).
class Memory final : public KeyValueDb {
 public:
  hx::Status Close(const hx::Context&) override {
    closed_.store(true);
    return {};
  }

  hx::Result<std::string> Get(const hx::Context&, const ItemKey& itemKey) override {
    if (closed_.load(std::memory_order_relaxed)) return Closed();
    const StoredKey stored(itemKey);
    const std::string_view key = stored.view();
    const std::uint64_t h = Table::Hash(key);
    Shard& s = shards_[h >> 56];
    std::string packed;
    {
      std::lock_guard<hx::structure::AdaptiveMutex> lock(s.mu);
      std::string_view value;
      bool large = false;
      if (!s.table.Find(h, key, &value, &large)) return hx::Fail(kNotFound, "");
      if (!large) return std::string(value);
      packed.assign(value);
    }
    return Unpack(packed);  // outside the shard's lock
  }

  hx::Status Set(const hx::Context&, const ItemKey& itemKey, std::string_view value) override {
    if (closed_.load(std::memory_order_relaxed)) return Closed();
    const StoredKey stored(itemKey);
    const std::string_view key = stored.view();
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
    std::string buffer;
    const std::vector<std::string_view> stored = StoredKeys(keys, buffer);
    for (std::string_view key : stored) {
      hashes.push_back(Table::Hash(key));
      shards_[hashes.back() >> 56].table.Prefetch(hashes.back());
    }
    for (std::size_t i = 0; i < stored.size(); ++i) {
      const std::uint64_t h = hashes[i];
      const std::string_view key = stored[i];
      char* large = MakeLarge(key, value);
      Shard& s = shards_[h >> 56];
      std::lock_guard<hx::structure::AdaptiveMutex> lock(s.mu);
      s.table.Put(h, key, value, large);
    }
    return {};
  }

  hx::Status Unset(const hx::Context&, const ItemKey& itemKey) override {
    if (closed_.load(std::memory_order_relaxed)) return Closed();
    const StoredKey stored(itemKey);
    const std::string_view key = stored.view();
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
