#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <filesystem>
#include <shared_mutex>
#include <system_error>
#include <vector>

#include "pkg/compat/compat.h"
#include "scanner/networker/store/key_value_db.h"

namespace hx::scanner::store {
namespace {

hx::Error FromRocks(const rocksdb::Status& s, std::string_view op) {
  const std::error_code code = s.IsIOError()      ? hx::kIO
                               : s.IsCorruption() ? hx::kCorrupt
                               : s.IsNotFound()   ? kNotFound
                                                  : hx::kUnknown;
  return hx::Error(code, std::string(op) + ": " + s.ToString());
}

// The on-disk store. mu_ is taken shared by every operation and exclusively by Close, so Close
// waits for the operations in progress and nothing reaches a closed engine.
class Pebble final : public KeyValueDb {
 public:
  explicit Pebble(std::unique_ptr<rocksdb::DB> db) : db_(std::move(db)) {}
  ~Pebble() override {
    std::unique_lock lock(mu_);
    if (db_) db_->Close().PermitUncheckedError();
  }

  hx::Status Close(const hx::Context&) override {
    std::unique_lock lock(mu_);
    if (!db_) return Closed();
    const rocksdb::Status s = db_->Close();
    db_.reset();
    if (!s.ok()) return std::unexpected(FromRocks(s, "close store"));
    return {};
  }

  hx::Result<std::string> Get(const hx::Context& ctx, const ItemKey& key) override {
    if (ctx.Done()) return std::unexpected(ctx.Cause());
    std::shared_lock lock(mu_);
    if (!db_) return Closed();
    std::string value;
    const rocksdb::Status s = db_->Get(rocksdb::ReadOptions(), key, &value);
    if (s.IsNotFound()) return hx::Fail(kNotFound, "");
    if (!s.ok()) return std::unexpected(FromRocks(s, "get"));
    return value;
  }

  hx::Status Set(const hx::Context&, const ItemKey& key, std::string_view value) override {
    std::shared_lock lock(mu_);
    if (!db_) return Closed();
    const rocksdb::Status s = db_->Put(NoSync(), key, rocksdb::Slice(value.data(), value.size()));
    if (!s.ok()) return std::unexpected(FromRocks(s, "set"));
    return {};
  }

  hx::Status SetAll(const hx::Context&, std::span<const std::string_view> keys,
                    std::string_view value) override {
    // In key order, with the insert position kept from one key to the next: neighbours (the
    // paths of one directory) then cost a short step in the memtable instead of a full search.
    std::vector<std::string_view> sorted(keys.begin(), keys.end());
    std::sort(sorted.begin(), sorted.end());
    rocksdb::WriteBatch batch;
    const rocksdb::Slice v(value.data(), value.size());
    for (std::string_view key : sorted) {
      if (auto s = batch.Put(rocksdb::Slice(key.data(), key.size()), v); !s.ok()) {
        return std::unexpected(FromRocks(s, "set"));
      }
    }
    std::shared_lock lock(mu_);
    if (!db_) return Closed();
    rocksdb::WriteOptions options = NoSync();
    options.memtable_insert_hint_per_batch = true;
    const rocksdb::Status s = db_->Write(options, &batch);
    if (!s.ok()) return std::unexpected(FromRocks(s, "set"));
    return {};
  }

  hx::Status Unset(const hx::Context&, const ItemKey& key) override {
    std::shared_lock lock(mu_);
    if (!db_) return Closed();
    const rocksdb::Status s = db_->Delete(NoSync(), key);
    if (!s.ok()) return std::unexpected(FromRocks(s, "unset"));
    return {};
  }

 private:
  // Writes go to the memtable without a write-ahead log: the store is wiped at every open, so a
  // log could only replay writes that the next open deletes.
  static rocksdb::WriteOptions NoSync() {
    rocksdb::WriteOptions w;
    w.sync = false;
    w.disableWAL = true;
    return w;
  }
  static std::unexpected<hx::Error> Closed() { return hx::Fail(hx::kClosed, "store closed"); }

  std::shared_mutex mu_;
  std::unique_ptr<rocksdb::DB> db_;
};

}  // namespace

hx::Result<std::unique_ptr<KeyValueDb>> NewPebble(const std::string& directory) {
  namespace fs = std::filesystem;
  const fs::path path = compat::Utf8Path(directory);
  if (directory.empty() || path.lexically_normal() == fs::path("/")) {
    return hx::Fail(hx::kInvalidArgument, "store directory \"" + directory + "\" refused");
  }
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) {
    return hx::Fail(hx::Error(hx::kIO, "remove store directory " + directory + ": " + ec.message()));
  }
  fs::create_directories(path, ec);
  if (ec) {
    return hx::Fail(hx::Error(hx::kIO, "create store directory " + directory + ": " + ec.message()));
  }
  rocksdb::Options options;
  options.create_if_missing = true;
  options.wal_bytes_per_sync = 1 << 20;  // the log in steps of 1 MiB
  options.bytes_per_sync = 2 << 20;      // table files in steps of 2 MiB
  options.IncreaseParallelism(4);
  // Many walkers write at once and nothing reads through snapshots: let writes enter the
  // memtable side by side instead of in the write queue's order.
  options.unordered_write = true;
  // Nothing survives a restart (the directory is wiped at open): closing need not flush.
  options.avoid_flush_during_shutdown = true;
  // Memtables of 32 MiB (two at most per store) rather than 64: flushed more often, they hold
  // half the memory while a scan writes the lookup store's millions of keys.
  options.write_buffer_size = 32 << 20;
  rocksdb::DB* raw = nullptr;
  const rocksdb::Status s = rocksdb::DB::Open(options, directory, &raw);
  if (!s.ok()) return std::unexpected(FromRocks(s, "open store " + directory));
  return std::unique_ptr<KeyValueDb>(std::make_unique<Pebble>(std::unique_ptr<rocksdb::DB>(raw)));
}

}  // namespace hx::scanner::store
