// scanner/networker/store/key_value_db.h: the networker's key-value stores.
//
// The networker keeps what it knows about its share in two stores: the item store (every
// directory's listing as numbered batches, see records.h) and the lookup store (the keys behind
// the known-item index). Both are a KeyValueDb: the on-disk one (NewPebble, over RocksDB) or the
// in-memory one (NewMemory). Both start empty at every start of the networker.
//
// Get of an absent key fails with kNotFound ("not found"); compare with hx::is. Unset of an absent
// key succeeds. After Close every operation fails with hx::kClosed and changes nothing.
//
// Thread-safety: both implementations are safe from any number of threads. The on-disk store
// runs Get, Set and Unset together (the engine serialises internally) and lets Close wait for the
// operations in progress; the memory store spreads keys over independently locked shards.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"

namespace hx::scanner::store {

// A key of a store: a directory key, a batch key, an item id or a full path.
using ItemKey = std::string;

// The store's answer for an absent key.
inline const std::error_code kNotFound = hx::Sentinel("not found");

class KeyValueDb {
 public:
  virtual ~KeyValueDb() = default;
  virtual hx::Status Close(const hx::Context& ctx) = 0;
  // A copy of the value. The on-disk store returns the context's cause when it is cancelled.
  virtual hx::Result<std::string> Get(const hx::Context& ctx, const ItemKey& key) = 0;
  // Stores or replaces; writes are not synced one by one.
  virtual hx::Status Set(const hx::Context& ctx, const ItemKey& key, std::string_view value) = 0;
  virtual hx::Status Unset(const hx::Context& ctx, const ItemKey& key) = 0;
  // Sets every key of `keys` to `value` as one write (the on-disk store applies them together or
  // not at all). The same as a Set of each key, at a fraction of the cost per key.
  virtual hx::Status SetAll(const hx::Context& ctx, std::span<const std::string_view> keys,
                            std::string_view value);
};

// Deletes `directory` and everything below it, then opens an empty store there. The write-ahead
// log is synced every 1 MiB written and table files every 2 MiB. The caller chooses a directory
// that is the store's own: it is wiped.
hx::Result<std::unique_ptr<KeyValueDb>> NewPebble(const std::string& directory);

// An empty store in memory.
std::unique_ptr<KeyValueDb> NewMemory();

}  // namespace hx::scanner::store
