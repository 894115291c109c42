// scanner/networker/scan/root.h: the scan engine of one network folder.
//
// A Root walks its folder (Scan): it lists every directory in chunks of BatchSize entries, gives
// every entry its item id, records each directory's entries in the item store as numbered
// batches, enters ids and full paths into the known-item index, queues every directory with the
// supervisor, and sends every entry it reads from disk to the item queue as an Item with action
// SCAN. A directory already in the item store (after a warm-up) is replayed from the store
// instead: its items enter the index and its subdirectories are walked in turn; what the store
// holds is not sent, but a subdirectory missing from the store is read from disk and sent.
//
// Every subdirectory is one job on the worker pool. Jobs are handed to the pool by one feeder
// thread, so a worker walking a directory never blocks on a full pool queue; waiting jobs cost
// one path each. A walk ends when its count of outstanding jobs reaches zero; a job the pool
// refuses (it is shutting down) counts as done. When a walk is cancelled (a batch write failed,
// or the caller's context ended) it returns once no job of it is running: a job that starts
// afterwards sees the cancellation and touches nothing.
//
// After the scan the watchers call ScanMovedPath, CollectDirLevelInfo and the item operations
// (identity.h) from any thread; they run concurrently with each other.
//
// Full paths are in Windows form ("\" separators; pkg/winpath) and compared as exact strings;
// they become native paths only where the file system is read.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "os/dir_listing.h"
#include "os/file_identity.h"
#include "pkg/context/context.h"
#include "pkg/cuckoo/sharded_cuckoo.h"
#include "pkg/cuckoo/striped_lock.h"
#include "pkg/errors/error.h"
#include "pkg/log/log.h"
#include "pkg/pool/pool.h"
#include "pkg/queue/queue.h"
#include "proto/pb/event.pb.h"
#include "scanner/networker/scan/supervisor/supervisor.h"
#include "scanner/networker/store/key_value_db.h"
#include "scanner/networker/store/records.h"

namespace hx::scanner::scan {

// One reported entry, shared by the queue, the walk and the batch; nothing changes it once sent.
using ItemRef = std::shared_ptr<event::Item>;
using ItemQueue = hx::Queue<ItemRef>;
using Metrics = store::ErrorCounters;

// "file does not exist": an item the store does not hold.
extern const std::error_code kNotExist;

inline constexpr int kDefaultBatchSize = 1000;
inline constexpr std::int64_t kDefaultCuckooCapacity = 64'000'000;

class Root;

// Edits a Root under construction.
struct Option {
  std::function<void(Root&)> f;
};
Option WithScanNotify(std::shared_ptr<ItemQueue> queue);
Option WithLookupDB(std::shared_ptr<store::KeyValueDb> db);
Option WithBatchSize(int n);
Option WithReport(std::shared_ptr<Metrics> metrics);
Option WithCuckooCapacity(std::int64_t n);
// The file system the walk reads (tests pass fakes or fault injectors; default: the system's).
Option WithFileSystem(hx::os::DirListing* listing, hx::os::FileIdentity* identity);
// The wait between attempts to identify an entry (3 s).
Option WithIdRetryDelay(std::chrono::milliseconds delay);
Option WithLogger(hx::log::Logger logger);

class Root {
 public:
  // `path` is the folder's root (cleaned: "/" becomes "\", no trailing separator except on a
  // volume or share root). `pool`, `db` and `supervisor` must outlive the Root.
  static std::unique_ptr<Root> New(const std::string& path, hx::Pool& pool,
                                   std::shared_ptr<store::KeyValueDb> db,
                                   std::shared_ptr<Supervisor> supervisor,
                                   const std::vector<Option>& options = {});
  ~Root();
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  // The full scan of Path, sending to the scan queue. Fails when the root cannot be read or
  // identified, when a batch write failed (the walk's cause) or when `ctx` ended.
  hx::Status Scan(const hx::Context& ctx);
  // Walks a directory that just appeared under `path`, always from disk, sending to `queue`.
  hx::Status ScanMovedPath(const hx::Context& ctx, const std::string& path,
                           std::shared_ptr<ItemQueue> queue);
  // Sends an item (without id) for every visible entry of one directory level; stores no batch
  // but writes the level's batch count (or the empty-directory record).
  hx::Status CollectDirLevelInfo(const hx::Context& ctx, const std::string& path,
                                 std::shared_ptr<ItemQueue> queue);

  // --- identity and the known-item index (identity.cpp) ---
  // The item id of the entry at `path`: from `info` when the listing already identified the entry,
  // otherwise asked of the system: up to 10 attempts, the retry delay apart; an entry that no
  // longer exists is not retried.
  hx::Result<std::string> FetchItemId(const hx::Context& ctx, const std::string& path,
                                      const hx::os::FileInfo* info = nullptr);
  bool nameHidden(std::string_view name) const;
  bool ancestorHidden(std::string_view path) const;
  bool SkipHiddenFile(std::string_view name, std::string_view path) const;

  void AddToCuckoo(const std::string& id, const std::string& path);
  // AddToCuckoo of every item, with one write of all their keys to the lookup store first.
  void AddAllToCuckoo(std::span<const event::Item* const> items);
  void InsertCuckooId(const std::string& id);
  void RemoveFromCuckoo(const std::string& id, const std::string& path);
  void RemoveFromCuckooFullpath(const std::string& path);
  bool LookupCuckooId(const std::string& id);
  bool LookupCuckooFullpath(const std::string& path);
  std::int64_t CuckooFullpathCount() const { return CuckooFullpath->Size(); }

  // Records a created or moved-in entry below `parent` (creating unregistered parents up to the
  // folder's root) and sends it.
  hx::Status AddItem(const hx::Context& ctx, const std::string& parent, event::Item item,
                     std::shared_ptr<ItemQueue> queue);
  // Takes an entry (with a directory's whole subtree) out of the records; sends DELETE for the
  // subtree's stored descendants, not for the entry itself. No value and success when the path
  // is unknown; kNotExist when known but not in its parent's batches.
  hx::Result<std::optional<event::Item>> RemoveItem(const hx::Context& ctx,
                                                    const std::string& path,
                                                    std::shared_ptr<ItemQueue> queue);
  // The stored item of a path; kNotExist when unknown.
  hx::Result<event::Item> FindItem(const hx::Context& ctx, const std::string& path);

  // Record operations of the item store, for the watchers and the warm-up.
  store::Records& records() { return *records_; }

  // Sends `item` unless `queue` is null; waits for room or the end of `ctx` (its cause). A closed
  // queue absorbs the item.
  static hx::Status safeSend(const hx::Context& ctx, ItemQueue* queue, ItemRef item);
  // safeSend of every item, in order, under as few queue locks as the queue's room allows.
  static hx::Status safeSendAll(const hx::Context& ctx, ItemQueue* queue,
                                std::span<const ItemRef> items);
  // Waits `d` or until `ctx` ends (its cause).
  static hx::Status sleepCtx(const hx::Context& ctx, std::chrono::nanoseconds d);

  std::shared_ptr<Supervisor> supervisor() const;
  void SetSupervisor(std::shared_ptr<Supervisor> s);

  int BatchSize = kDefaultBatchSize;
  std::string Path;
  std::unique_ptr<hx::structure::ShardedCuckoo> Cuckoo;
  std::unique_ptr<hx::structure::ShardedCuckoo> CuckooFullpath;

 private:
  friend Option WithScanNotify(std::shared_ptr<ItemQueue>);
  friend Option WithLookupDB(std::shared_ptr<store::KeyValueDb>);
  friend Option WithBatchSize(int);
  friend Option WithReport(std::shared_ptr<Metrics>);
  friend Option WithCuckooCapacity(std::int64_t);
  friend Option WithFileSystem(hx::os::DirListing*, hx::os::FileIdentity*);
  friend Option WithIdRetryDelay(std::chrono::milliseconds);
  friend Option WithLogger(hx::log::Logger);

  struct Walk;
  using BatchHandler = std::function<hx::Status(std::vector<hx::os::DirEntry>& entries,
                                                const std::string& path, const std::string& key)>;

  Root(hx::Pool& pool, std::shared_ptr<store::KeyValueDb> db);
  hx::Status walkTree(const std::shared_ptr<Walk>& walk, const std::string& path);
  void waitWalk(Walk& walk);
  hx::Status scan(const std::shared_ptr<Walk>& walk, const std::string& path);
  hx::Status processDirBuffer(const hx::Context& ctx, const std::function<void(hx::Error)>& cancel,
                              hx::os::DirReader& dir, const std::string& path,
                              const BatchHandler& handler);
  hx::Status processScanBatch(const std::shared_ptr<Walk>& walk,
                              std::vector<hx::os::DirEntry>& entries, const std::string& path,
                              const std::string& batchKey);
  // Files one chunk of entries: a job for each subdirectory, then the index (one lookup-store
  // write for the whole chunk).
  void processItems(const std::shared_ptr<Walk>& walk, std::span<const event::Item* const> items);
  hx::Status processCachedItems(const std::shared_ptr<Walk>& walk, const std::string& path);
  void submitDir(const std::shared_ptr<Walk>& walk, std::string path);
  void feed(std::stop_token stop);
  bool checkLookupDb(const std::string& key);
  void addToLookupDb(const std::string& key);
  hx::Status removeDeep(const hx::Context& ctx, const std::string& dir, ItemQueue* queue);
  void fsError();
  void scanError();
  std::string dirPrefix(const std::string& path) const;

  hx::Pool& workerPool_;
  std::shared_ptr<store::KeyValueDb> db_;
  std::shared_ptr<store::KeyValueDb> lookupDb_;
  std::shared_ptr<Metrics> metrics_;
  std::shared_ptr<ItemQueue> scanNotifyCh_;
  hx::structure::StripedLock itemOperationMu_{1024};
  hx::log::Logger logger_;
  bool preserveDirTimes_ = false;
  bool includeHiddenFiles_ = false;
  bool useCachedData_ = true;
  std::int64_t cuckooCapacity_ = kDefaultCuckooCapacity;
  hx::os::DirListing* listing_;
  hx::os::FileIdentity* identity_;
  std::chrono::milliseconds idRetryDelay_{3000};

  mutable std::mutex supervisorMu_;
  std::shared_ptr<Supervisor> supervisor_;

  std::optional<store::Records> records_;  // set once the options are applied

  // Directory jobs waiting to be handed to the pool, oldest first.
  std::mutex pendingMu_;
  std::condition_variable_any pendingCv_;
  std::deque<std::function<void()>> pending_;
  std::jthread feeder_;
};

// The 18-digit id of a file index: the low word's four bytes least significant first, the byte
// 0x2E, the high word's four bytes least significant first, two lowercase hex digits each.
std::string FormatItemId(hx::os::FileIndex index);

}  // namespace hx::scanner::scan
