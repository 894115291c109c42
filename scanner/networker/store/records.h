// scanner/networker/store/records.h: how directory listings are laid out in the item store.
//
//   directory key  = the 64 lowercase hex digits of SHA-256(full path bytes, exactly as given)
//       value      = the batch count: 2 bytes, unsigned, least significant first (at most 65,535)
//   batch key      = directory key + "__" + n in decimal (n = 1 .. count)
//       value      = an event.ItemList in the Protocol Buffers wire encoding, items in order
//
// An empty directory has batch 1 holding no items (zero bytes) and a count of 1. A count is
// written after the batches it counts, so a directory whose walk stopped midway may have batches
// and no count: it then reads as absent. A directory never gets more than 65,535 batches: a
// larger count is refused rather than wrapped, since the stored form keeps two bytes.
//
// Thread-safety: Records holds no state of its own besides the store (safe from any thread) and
// the counters (whose implementations are thread-safe). Changes of one directory's batches by
// several threads are serialised by the caller (the walk writes a directory from one job only;
// item changes hold the directory's stripe).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/log/log.h"
#include "proto/pb/event.pb.h"
#include "scanner/networker/store/key_value_db.h"

namespace hx::scanner::store {

// The most batches one directory can have.
inline constexpr std::uint32_t kMaxBatches = 65535;

// The error counters of a run (its metrics); every method is thread-safe.
class ErrorCounters {
 public:
  virtual ~ErrorCounters() = default;
  virtual void AddScanError() = 0;
  virtual void AddFileSystemError() = 0;
};

ItemKey MakeItemKey(std::string_view path);
ItemKey MakeBatchKey(std::string_view dirKey, std::uint32_t n);
// The count in a stored count value: its first two bytes; kCorrupt, reading "corrupt batch count
// value" and "expected 2 bytes, got <n>" on two lines, when shorter.
hx::Result<std::uint16_t> readBatchCount(std::string_view value);
// The wire encoding of an event.ItemList holding `items` in order, built without copying them.
std::string EncodeItemList(std::span<const event::Item* const> items);

class Records {
 public:
  // `metrics` may be null (nothing is counted).
  Records(KeyValueDb& db, ErrorCounters* metrics, hx::log::Logger logger);

  // kNotFound when the directory has no count; the store's failure as it came; kCorrupt.
  hx::Result<std::uint16_t> GetNumberOfBatches(const hx::Context& ctx, const ItemKey& dirKey);
  hx::Status SaveBatch(const hx::Context& ctx, std::span<const event::Item* const> items,
                       const ItemKey& batchKey);
  hx::Status SaveBatch(const hx::Context& ctx, const event::ItemList& items,
                       const ItemKey& batchKey);
  // kLimitReached for a count above kMaxBatches (nothing written).
  hx::Status SaveTotalBatchesForPath(const hx::Context& ctx, const ItemKey& dirKey,
                                     std::uint32_t count);
  // Batch 1 with no items and a count of 1.
  hx::Status ProcessEmptyDir(const hx::Context& ctx, const std::string& path);
  // Deletes the count and batches 1..count; nothing when the count cannot be read.
  hx::Status ClearDir(const hx::Context& ctx, const std::string& path);
  hx::Result<event::ItemList> GetBatch(const hx::Context& ctx, const std::string& path,
                                       const ItemKey& dirKey, std::uint32_t n);
  // Batch n as stored, undecoded; its read failure is logged and counted as GetBatch's.
  hx::Result<std::string> GetRawBatch(const hx::Context& ctx, const std::string& path,
                                      const ItemKey& dirKey, std::uint32_t n);
  // Writes a batch in its wire form. A list's wire form is its items one after another, so a
  // batch read by GetRawBatch grows by an item with EncodeItemList of that one item appended.
  hx::Status SaveRawBatch(const hx::Context& ctx, std::string_view encoded, const ItemKey& batchKey);

  // Calls `yield` with batches 1..count in turn, reading each when it is reached, until it returns
  // false. The count's failure is returned before anything is yielded; a batch that cannot be
  // read ends the sequence silently (it is logged and counted).
  using BatchFn = std::function<bool(std::uint16_t n, event::ItemList& batch)>;
  hx::Status GetBatches(const hx::Context& ctx, const std::string& path, const BatchFn& yield);
  // The directory's items, batch after batch, each in stored order.
  using ItemFn = std::function<bool(event::Item& item)>;
  hx::Status GetDir(const hx::Context& ctx, const std::string& path, const ItemFn& yield);

  KeyValueDb& db() { return db_; }

 private:
  void scanError();

  KeyValueDb& db_;
  ErrorCounters* metrics_;
  hx::log::Logger logger_;
};

}  // namespace hx::scanner::store
