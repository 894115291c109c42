#include <lz4.h>
#include <xxhash.h>

#include <algorithm>

#include <array>
#include <cstring>
#include <span>
#include <string>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "os/thread_slot.h"
#include "pkg/cuckoo/adaptive_mutex.h"
#include "scanner/networker/store/key_value_db.h"
#include "scanner/networker/store/memory_table.h"

namespace hx::scanner::store {
namespace {

using internal::Table;

// A key as the memory store keeps it. The lookup store holds an item id and a full path for every
// item. An id (18 characters, eight lower-case hexadecimal digits, "2e" and eight more) is kept as
// a marker byte and the eight bytes the digits spell. A path's folder, the part before its last
// backslash, is shared by every item of the folder: it is kept once for the whole store (see
// Folders) and the key as a marker byte, the folder's number (seven bits a byte, low bits first,
// the top bit set on every byte but the last) and the rest of the key. A key without a backslash
// that begins with a marker byte is kept behind a second marker; every other key as it is.
// Different keys stay different; keys never leave the store, so the form is never read back.
constexpr char kPackedMark = '\x01';
constexpr char kEscapeMark = '\x02';
constexpr char kFolderMark = '\x03';
constexpr std::size_t kPackedSize = 9;
// The most bytes a stored form takes beyond its key.
constexpr std::size_t kFormExtra = 11;

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The packed form of an item id into `out`; false for any other key.
bool PackId(std::string_view key, char* out) {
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
  return !key.empty() && (key[0] == kPackedMark || key[0] == kEscapeMark || key[0] == kFolderMark);
}

// Splits a key at its last backslash; false when it has none.
bool SplitFolder(std::string_view key, std::string_view* folder, std::string_view* rest) {
  const std::size_t cut = key.rfind('\\');
  if (cut == std::string_view::npos) return false;
  *folder = key.substr(0, cut);
  *rest = key.substr(cut + 1);
  return true;
}

// Writes the stored form of a key without a folder part to `out` (room for the key and
// kFormExtra); returns its size, or 0 when the key is kept as it is.
std::size_t PlainForm(std::string_view key, char* out) {
  if (PackId(key, out)) return kPackedSize;
  if (!NeedsEscape(key)) return 0;
  out[0] = kEscapeMark;
  std::memcpy(out + 1, key.data(), key.size());
  return key.size() + 1;
}

// Writes the stored form of a key in folder number `folder` to `out` (room for the rest and
// kFormExtra); returns its size.
std::size_t FolderForm(std::uint64_t folder, std::string_view rest, char* out) {
  std::size_t n = 0;
  out[n++] = kFolderMark;
  for (; folder >= 0x80; folder >>= 7) out[n++] = static_cast<char>((folder & 0x7F) | 0x80);
  out[n++] = static_cast<char>(folder);
  if (!rest.empty()) std::memcpy(out + n, rest.data(), rest.size());
  return n + rest.size();
}

// The stored form of one key.
class StoredKey {
 public:
  // A key without a folder part.
  explicit StoredKey(std::string_view key) {
    char* out = Room(key.size());
    const std::size_t n = PlainForm(key, out);
    view_ = n == 0 ? key : std::string_view(out, n);
  }
  // A key in folder number `folder`; `rest` follows the folder's backslash.
  StoredKey(std::uint64_t folder, std::string_view rest) {
    char* out = Room(rest.size());
    view_ = {out, FolderForm(folder, rest, out)};
  }
  StoredKey(const StoredKey&) = delete;
  StoredKey& operator=(const StoredKey&) = delete;
  std::string_view view() const { return view_; }

 private:
  char* Room(std::size_t size) {
    if (size + kFormExtra > sizeof small_) {
      big_.resize(size + kFormExtra);
      data_ = big_.data();
    }
    return data_;
  }
  char small_[64];
  char* data_ = small_;
  std::string big_;
  std::string_view view_;
};

// The folders of the store's path keys, each with a number of its own and a count of the entries
// kept under it; a folder goes when its last entry goes. Numbers are never given twice, so a
// number read for a folder that goes meanwhile matches no entry. Thread-safe.
class Folders {
 public:
  // The folder's number, `entries` more counted under it (the folder added when new).
  std::uint64_t Acquire(std::string_view folder, std::uint64_t entries) {
    Part& p = PartOf(folder);
    std::lock_guard<hx::structure::AdaptiveMutex> lock(p.mu);
    auto it = p.folders.find(folder);
    if (it == p.folders.end()) {
      it = p.folders.emplace(std::string(folder), Folder{next_.fetch_add(1), 0}).first;
    }
    it->second.entries += entries;
    return it->second.id;
  }
  // The folder's number; false when no entry is kept under it.
  bool Find(std::string_view folder, std::uint64_t* id) {
    Part& p = PartOf(folder);
    std::lock_guard<hx::structure::AdaptiveMutex> lock(p.mu);
    const auto it = p.folders.find(folder);
    if (it == p.folders.end()) return false;
    *id = it->second.id;
    return true;
  }
  // Counts `entries` fewer under a folder that holds at least as many.
  void Release(std::string_view folder, std::uint64_t entries) {
    Part& p = PartOf(folder);
    std::lock_guard<hx::structure::AdaptiveMutex> lock(p.mu);
    const auto it = p.folders.find(folder);
    if (it == p.folders.end()) return;
    it->second.entries -= std::min(entries, it->second.entries);
    if (it->second.entries == 0) p.folders.erase(it);
  }

 private:
  struct Folder {
    std::uint64_t id;
    std::uint64_t entries;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return XXH3_64bits(s.data(), s.size()); }
  };
  struct Part {
    hx::structure::AdaptiveMutex mu;
    std::unordered_map<std::string, Folder, Hash, std::equal_to<>> folders;
  };
  Part& PartOf(std::string_view folder) { return parts_[Hash()(folder) >> 58]; }

  std::array<Part, 64> parts_;
  std::atomic<std::uint64_t> next_{0};
};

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
    std::string_view folder, rest;
    std::uint64_t number = 0;
    const bool inFolder = SplitFolder(itemKey, &folder, &rest);
    if (inFolder && !folders_.Find(folder, &number)) return hx::Fail(kNotFound, "");
    const StoredKey stored = inFolder ? StoredKey(number, rest) : StoredKey(itemKey);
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
    std::string_view folder, rest;
    const bool inFolder = SplitFolder(itemKey, &folder, &rest);
    const StoredKey stored =
        inFolder ? StoredKey(folders_.Acquire(folder, 1), rest) : StoredKey(itemKey);
    const std::string_view key = stored.view();
    const std::uint64_t h = Table::Hash(key);
    char* large = MakeLarge(key, value);  // allocated outside the shard's lock
    Shard& s = shards_[h >> 56];
    bool added;
    {
      std::lock_guard<hx::structure::AdaptiveMutex> lock(s.mu);
      added = s.table.Put(h, key, value, large);
    }
    if (inFolder && !added) folders_.Release(folder, 1);
    return {};
  }

  hx::Status SetAll(const hx::Context&, std::span<const std::string_view> keys,
                    std::string_view value) override {
    if (closed_.load(std::memory_order_relaxed)) return Closed();
    // The stored forms first, one count taken for each run of keys in one folder (the keys of a
    // batch share theirs), then the keys' hashes and the loads of their slots, so that each
    // shard's lock is held for an insertion into cached memory rather than for a cache miss.
    struct Run {
      std::string_view folder;
      std::uint64_t added = 0;
    };
    std::vector<Run> runs;
    std::vector<std::uint32_t> runOf;  // a key's run + 1; 0 for a key in no folder
    runOf.reserve(keys.size());
    std::size_t bytes = 0;
    for (std::string_view key : keys) bytes += key.size() + kFormExtra;
    std::string buffer(bytes, '\0');  // never outgrown below, so the views into it stay valid
    std::size_t used = 0;
    std::vector<std::string_view> stored;
    stored.reserve(keys.size());
    std::uint64_t number = 0;
    for (std::string_view key : keys) {
      char* out = buffer.data() + used;
      std::string_view folder, rest;
      std::size_t n;
      if (SplitFolder(key, &folder, &rest)) {
        if (runs.empty() || runs.back().folder != folder) {
          number = folders_.Acquire(folder, 1);
          runs.push_back({folder});
        }
        runOf.push_back(static_cast<std::uint32_t>(runs.size()));
        n = FolderForm(number, rest, out);
      } else {
        runOf.push_back(0);
        n = PlainForm(key, out);
        if (n == 0) {
          stored.push_back(key);
          continue;
        }
      }
      stored.emplace_back(out, n);
      used += n;
    }
    std::vector<std::uint64_t> hashes;
    hashes.reserve(keys.size());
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
      if (s.table.Put(h, key, value, large) && runOf[i] != 0) ++runs[runOf[i] - 1].added;
    }
    // Each run took one count; its folder keeps one for each key it added.
    for (const Run& run : runs) {
      if (run.added > 1) (void)folders_.Acquire(run.folder, run.added - 1);
      if (run.added == 0) folders_.Release(run.folder, 1);
    }
    return {};
  }

  hx::Status Unset(const hx::Context&, const ItemKey& itemKey) override {
    if (closed_.load(std::memory_order_relaxed)) return Closed();
    std::string_view folder, rest;
    std::uint64_t number = 0;
    const bool inFolder = SplitFolder(itemKey, &folder, &rest);
    if (inFolder && !folders_.Find(folder, &number)) return {};
    const StoredKey stored = inFolder ? StoredKey(number, rest) : StoredKey(itemKey);
    const std::string_view key = stored.view();
    const std::uint64_t h = Table::Hash(key);
    Shard& s = shards_[h >> 56];
    bool removed;
    {
      std::lock_guard<hx::structure::AdaptiveMutex> lock(s.mu);
      removed = s.table.Erase(h, key);
    }
    if (inFolder && removed) folders_.Release(folder, 1);
    return {};
  }

 private:
  // The block of an entry too large for the slabs, made before the lock is taken, its value
  // packed; null otherwise.
  static char* MakeLarge(std::string_view key, std::string_view value) {
    if (!Table::IsLarge(key, value)) return nullptr;
    static os::PerThread<std::string> scratch;
    return Table::MakeLarge(key, Pack(value, scratch.Get()));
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

  Folders folders_;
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
