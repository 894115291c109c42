/*
 * Walks a folder tree in parallel: the calling thread reads the top directory, and the
 * subdirectories found become pool jobs. A directory is either replayed from the item store or
 * read in chunks, and a chunk is turned into items, indexed, sent and then saved under a numbered
 * key. Jobs go from submitDir through pending_ and the feeder thread to the pool, so a submitter
 * never waits for room there. The jobs of a walk share one Walk, whose context and counts tell
 * waitWalk when the call may return.
 */
#include "scanner/networker/scan/root.h"

#include "pkg/winpath/winpath.h"

namespace hx::scanner::scan {

using hx::os::DirEntry;

const std::error_code kNotExist = hx::Sentinel("file does not exist");

// The state of one walk: its context (cancelled with the cause of the first failing batch), its
// queue, and the counts of its directory jobs. Jobs hold it through a token whose end counts the
// job as done, whether the job ran or was dropped by the pool.
struct Root::Walk {
  Walk(hx::Context c, bool cache, std::shared_ptr<ItemQueue> q)
      : ctx(std::move(c)), useCache(cache), queue(std::move(q)) {}

  void cancel(hx::Error cause) {
    // Cancel before notifying, so a waiter that wakes up already sees the ended context.
    ctx.Cancel(std::move(cause));
    notify();
  }
  // The counts change outside mu. Taking it here keeps a wakeup from falling between a waiter's
  // test of the counts and its going to sleep, where it would be lost.
  void notify() {
    std::lock_guard<std::mutex> guard(mu);
    cv.notify_all();
  }

  hx::Context ctx;
  const bool useCache;
  const std::shared_ptr<ItemQueue> queue;
  std::atomic<std::int64_t> outstanding{0};  // jobs submitted and not yet done
  std::atomic<std::int64_t> running{0};      // jobs inside their body
  std::mutex mu;
  std::condition_variable_any cv;
};

namespace {

// Counts its job as done when destroyed: after the job ran, or when the pool dropped it.
struct JobToken {
  explicit JobToken(std::shared_ptr<void> walk, std::function<void()> done)
      : walk_(std::move(walk)), done_(std::move(done)) {}
  // The body runs before the members are destroyed, so walk_ still keeps alive the Walk that done_
  // reaches through a plain pointer.
  ~JobToken() { done_(); }
  std::shared_ptr<void> walk_;
  std::function<void()> done_;
};

}  // namespace

Option WithScanNotify(std::shared_ptr<ItemQueue> queue) {
  return {[queue](Root& r) { r.scanNotifyCh_ = queue; }};
}
Option WithLookupDB(std::shared_ptr<store::KeyValueDb> db) {
  // Options run in list order, so this message goes to the logger set so far; a WithLogger later
  // in the list does not affect it.
  return {[db](Root& r) {
    r.lookupDb_ = db;
    r.logger_.Info("Using safe lookup");
  }};
}
Option WithBatchSize(int n) {
  return {[n](Root& r) { r.BatchSize = n; }};
}
Option WithReport(std::shared_ptr<Metrics> metrics) {
  return {[metrics](Root& r) { r.metrics_ = metrics; }};
}
// A value below 4 is replaced by the default in New.
Option WithCuckooCapacity(std::int64_t n) {
  return {[n](Root& r) { r.cuckooCapacity_ = n; }};
}
// A null argument keeps the default. The pointers are stored without ownership, so both objects
// must outlive the Root.
Option WithFileSystem(hx::os::DirListing* listing, hx::os::FileIdentity* identity) {
  return {[listing, identity](Root& r) {
    if (listing != nullptr) r.listing_ = listing;
    if (identity != nullptr) r.identity_ = identity;
  }};
}
Option WithIdRetryDelay(std::chrono::milliseconds delay) {
  return {[delay](Root& r) { r.idRetryDelay_ = delay; }};
}
Option WithLogger(hx::log::Logger logger) {
  return {[logger](Root& r) { r.logger_ = logger; }};
}

// Leaves the object incomplete: both filters are null and records_ is empty until New has applied
// the options.
Root::Root(hx::Pool& pool, std::shared_ptr<store::KeyValueDb> db)
    : workerPool_(pool),
      db_(std::move(db)),
      logger_(hx::log::Default()),
      listing_(&hx::os::DefaultDirListing()),
      identity_(&hx::os::DefaultFileIdentity()) {}

Root::~Root() {
  // The feeder uses pendingMu_, pendingCv_ and pending_, so it is joined before anything is torn
  // down. The join also waits for a Submit in progress.
  feeder_.request_stop();
  if (feeder_.joinable()) feeder_.join();
  std::deque<std::function<void()>> left;
  {
    std::lock_guard<std::mutex> guard(pendingMu_);
    // Swapped out so that the jobs are destroyed after the lock is released; their tokens run code
    // of their own.
    left.swap(pending_);
  }
  // Dropping the jobs counts them as done for their walks.
}

std::unique_ptr<Root> Root::New(const std::string& path, hx::Pool& pool,
                                std::shared_ptr<store::KeyValueDb> db,
                                std::shared_ptr<Supervisor> supervisor,
                                const std::vector<Option>& options) {
  std::unique_ptr<Root> r(new Root(pool, std::move(db)));
  r->Path = hx::winpath::Clean(path);
  r->supervisor_ = std::move(supervisor);
  for (const auto& o : options) o.f(*r);
  // Below 4 the division by the shard count would give shards of capacity 0. It rounds down: 10
  // gives 2 per shard, 8 in all, and the default 64,000,000 gives 16,000,000. Each of the two
  // filters gets the full capacity.
  if (r->cuckooCapacity_ < 4) r->cuckooCapacity_ = kDefaultCuckooCapacity;
  const auto perShard = static_cast<std::uint64_t>(r->cuckooCapacity_ / 4);
  r->Cuckoo = hx::structure::NewShardedCuckoo(4, perShard);
  r->CuckooFullpath = hx::structure::NewShardedCuckoo(4, perShard);
  if (r->BatchSize <= 0) {
    r->logger_.Warn("Non-positive BatchSize, using default", {{"default", kDefaultBatchSize}});
    r->BatchSize = kDefaultBatchSize;
  }
  // Built after the options, since they may replace the metrics and the logger passed here.
  r->records_.emplace(*r->db_, r->metrics_.get(), r->logger_);
  r->logger_.Debug("Creating new root polling",
                   {{"options.useCachedData", r->useCachedData_},
                    {"options.preserveDirTimes", r->preserveDirTimes_},
                    {"options.includeHiddenFiles", r->includeHiddenFiles_}});
  // Started last, because the thread uses the Root at once. The plain pointer stays valid when the
  // unique_ptr is moved, and the destructor joins the thread.
  r->feeder_ = std::jthread([root = r.get()](std::stop_token stop) { root->feed(stop); });
  return r;
}

// Returns a counted copy, so a caller can go on using its supervisor while SetSupervisor replaces
// it.
std::shared_ptr<Supervisor> Root::supervisor() const {
  std::lock_guard<std::mutex> guard(supervisorMu_);
  return supervisor_;
}

void Root::SetSupervisor(std::shared_ptr<Supervisor> s) {
  std::lock_guard<std::mutex> guard(supervisorMu_);
  supervisor_ = std::move(s);
}

void Root::fsError() {
  if (metrics_) metrics_->AddFileSystemError();
}

void Root::scanError() {
  if (metrics_) metrics_->AddScanError();
}

// Adds the separator only where Clean left none: `C:\a` gives `C:\a\`, while a volume root `C:\`
// stays as it is instead of gaining a second one.
std::string Root::dirPrefix(const std::string& path) const {
  std::string prefix = hx::winpath::Clean(path);
  if (prefix.empty() || prefix.back() != '\\') prefix += '\\';
  return prefix;
}

hx::Status Root::safeSend(const hx::Context& ctx, ItemQueue* queue, ItemRef item) {
  return safeSendAll(ctx, queue, std::span<const ItemRef>(&item, 1));
}

hx::Status Root::safeSendAll(const hx::Context& ctx, ItemQueue* queue,
                             std::span<const ItemRef> items) {
  // Tested before the context: with a null queue the result is success even when the context has
  // ended.
  if (queue == nullptr) return {};
  if (ctx.Done()) return std::unexpected(ctx.Cause());
  if (auto s = items.size() == 1 ? queue->Send(items.front(), ctx.Token())
                                 : queue->SendAll(items, ctx.Token());
      !s) {
    // A send interrupted by the context reports the context's cause rather than the queue's own
    // error.
    if (ctx.Done()) return std::unexpected(ctx.Cause());
    return s;
  }
  return {};
}

hx::Status Root::sleepCtx(const hx::Context& ctx, std::chrono::nanoseconds d) {
  if (!hx::SleepFor(ctx.Token(), d)) return std::unexpected(ctx.Cause());
  return {};
}

// --- the walk ---

void Root::feed(std::stop_token stop) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(pendingMu_);
      // This wait returns the predicate's value even after a stop request, so the thread ends only
      // when pending_ is empty too; jobs still waiting are handed over first.
      if (!pendingCv_.wait(lock, stop, [this] { return !pending_.empty(); })) return;
      job = std::move(pending_.front());
      pending_.pop_front();
    }
    // Waits while the pool's queue is full; a pool that shuts down drops the job, whose token
    // then counts it as done.
    workerPool_.Submit(std::move(job));
  }
}

void Root::submitDir(const std::shared_ptr<Walk>& walk, std::string path) {
  // Counted before the job is visible to anyone. A directory's job submits its children before its
  // own token ends, so the count cannot reach zero with part of the tree left: with 2 jobs
  // outstanding, one that finds a child makes it 3, then 2 when it finishes.
  walk->outstanding.fetch_add(1);
  Walk* w = walk.get();
  // Shared because std::function needs a copyable callable; the count drops once, when the last
  // copy of the token goes.
  auto token = std::make_shared<JobToken>(walk, [w] {
    if (w->outstanding.fetch_sub(1) == 1) w->notify();
  });
  auto job = [this, token, path = std::move(path)]() mutable {
    auto walkRef = std::static_pointer_cast<Walk>(token->walk_);
    // Raised before the cancellation check. The other way round, waitWalk could read zero between
    // the two steps and return while this job goes on to use the Root.
    walkRef->running.fetch_add(1);
    // A walk that was cancelled may already have returned: its Root is then not touched.
    if (!walkRef->ctx.Done()) {
      supervisor()->Add(path);
      (void)scan(walkRef, path);  // failures were logged and counted where they happened
    }
    if (walkRef->running.fetch_sub(1) == 1) walkRef->notify();
    // Ends the job's count now instead of when the pool destroys the function object. walkRef
    // keeps the Walk alive through the notify.
    token.reset();
  };
  {
    std::lock_guard<std::mutex> guard(pendingMu_);
    pending_.push_back(std::move(job));
  }
  pendingCv_.notify_one();
}

void Root::waitWalk(Walk& walk) {
  std::unique_lock<std::mutex> lock(walk.mu);
  // Ends when no job is left or when the walk is cancelled. In the first case the second wait
  // passes at once.
  walk.cv.wait(lock, walk.ctx.Token(), [&] { return walk.outstanding.load() == 0; });
  // Cancelled: jobs that have not started will touch nothing; wait for those inside their body.
  walk.cv.wait(lock, [&] { return walk.outstanding.load() == 0 || walk.running.load() == 0; });
}

// Reads the top directory on the calling thread. Its failure cancels the whole walk, unlike a
// subdirectory that cannot be opened, which only counts an error.
hx::Status Root::walkTree(const std::shared_ptr<Walk>& walk, const std::string& path) {
  auto s = scan(walk, path);
  if (!s) walk->cancel(s.error());
  return s;
}

hx::Status Root::Scan(const hx::Context& ctx) {
  auto walk = std::make_shared<Walk>(hx::Context::WithCancel(ctx), useCachedData_, scanNotifyCh_);
  logger_.Info("Starting scan", {{"path", Path}});
  supervisor()->Add(Path);
  const std::string native = hx::winpath::ToNative(Path);
  auto info = listing_->Stat(native);
  if (!info) return std::unexpected(hx::join(info.error(), "fetching root network folder info"));
  auto id = FetchItemId(walk->ctx, Path);
  if (!id) {
    logger_.Info("info", {{"sys", "device " + std::to_string(info->device) + " inode " +
                                      std::to_string(info->inode)}});
    fsError();
    return std::unexpected(hx::join(id.error(), "fetching root network folder OS id"));
  }
  logger_.Debug("Fetched root path item id", {{"id", *id}});
  // The root is in no listing of this walk, so it is indexed here. It is not sent to the queue.
  AddToCuckoo(*id, Path);

  if (auto s = walkTree(walk, Path); !s) {
    logger_.Error("Scan failed with error", {{"path", Path}, {"error", s.error()}});
    scanError();
    // The walk is cancelled; wait for the directory jobs already running before returning, so
    // the stores outlive every job that uses them.
    waitWalk(*walk);
    return s;
  }
  logger_.Debug("Waiting for scan tree to finish processing", {{"path", Path}});
  waitWalk(*walk);
  // The wait also ends on cancellation, so the cause decides the result. Unreadable subdirectories
  // do not cancel, and the scan still succeeds.
  if (walk->ctx.Done()) {
    logger_.Error("Scan failed with error", {{"path", Path}, {"error", ""}});
    scanError();
    return std::unexpected(walk->ctx.Cause());
  }
  logger_.Info("Scan done with success", {{"path", Path}});
  return {};
}

hx::Status Root::ScanMovedPath(const hx::Context& ctx, const std::string& path,
                               std::shared_ptr<ItemQueue> queue) {
  if (ctx.Done()) return std::unexpected(ctx.Cause());
  // Uses the caller's queue and no cache. Only what lies below `path` is indexed and sent, not
  // `path` itself.
  auto walk = std::make_shared<Walk>(hx::Context::WithCancel(ctx), false, std::move(queue));
  logger_.Info("Starting moved path scan", {{"path", path}});
  supervisor()->Add(path);
  auto s = walkTree(walk, path);
  logger_.Debug("Waiting for moved scan tree to finish processing", {{"path", path}});
  waitWalk(*walk);
  if (!s) {
    logger_.Error("Moved scan failed with error", {{"path", path}, {"error", s.error()}});
    scanError();
    return s;
  }
  logger_.Info("Moved scan done with success", {{"path", path}});
  return {};
}

hx::Status Root::scan(const std::shared_ptr<Walk>& walk, const std::string& path) {
  if (ancestorHidden(path)) {
    logger_.Debug("Hidden path skipped", {{"path", path}});
    return {};
  }
  if (walk->useCache) {
    const store::ItemKey key = store::MakeItemKey(path);
    // Only success matters here, the value is not used. Any failed Get counts as a miss and leads
    // to a read from disk.
    if (db_->Get(walk->ctx, key)) {
      logger_.Debug("Cache hit for path while performing scan", {{"path", path}});
      return processCachedItems(walk, path);
    }
    logger_.Debug("Cache miss for path while performing scan", {{"path", path}});
  }
  auto dir = listing_->Open(hx::winpath::ToNative(path));
  if (!dir) {
    fsError();
    return std::unexpected(dir.error());
  }
  auto result = processDirBuffer(
      walk->ctx, [walk](hx::Error cause) { walk->cancel(std::move(cause)); }, **dir, path,
      [this, &walk](std::vector<DirEntry>& entries, const std::string& p, const std::string& key) {
        return processScanBatch(walk, entries, p, key);
      });
  logger_.Debug("Closing dir buffer", {{"path", path}});
  // A failed close is counted but leaves the result of the listing unchanged.
  if (auto c = (*dir)->Close(); !c) {
    logger_.Error("Error while closing dir buffer", {{"path", path}, {"error", c.error()}});
    fsError();
  }
  return result;
}

hx::Status Root::processDirBuffer(const hx::Context& ctx,
                                  const std::function<void(hx::Error)>& cancel,
                                  hx::os::DirReader& dir, const std::string& path,
                                  const BatchHandler& handler) {
  // Batches are numbered from 1 under this key and their total is saved last. With BatchSize 1000
  // and full reads, 2500 entries come as 1000, 1000 and 500, then an empty read ends the loop and
  // 3 is saved.
  const store::ItemKey dirKey = store::MakeItemKey(path);
  std::uint32_t n = 0;
  for (;;) {
    if (ctx.Done()) return std::unexpected(ctx.Cause());
    auto entries = dir.Read(static_cast<std::size_t>(BatchSize));
    if (!entries) {
      logger_.Error("Error while reading dir buffer",
                    {{"path", path}, {"batch", n}, {"error", entries.error()}});
      fsError();
      return std::unexpected(entries.error());
    }
    if (entries->empty()) {
      // Empty means the first read gave nothing. A directory holding only hidden entries has had
      // one batch and is saved with a count of 1.
      if (n == 0) return records_->ProcessEmptyDir(ctx, path);
      logger_.Debug("Saving total batches scanned for path", {{"path", path}, {"batch", n}});
      return records_->SaveTotalBatchesForPath(ctx, dirKey, n);
    }
    // Tested after the end of the listing, so a directory with exactly the maximum number of
    // batches is still accepted.
    if (n == store::kMaxBatches) {
      // The stored count has two bytes: refuse the directory rather than wrap its numbering.
      hx::Error err(hx::kLimitReached, "directory " + path + " has more than 65535 batches of " +
                                           std::to_string(BatchSize) + " entries");
      logger_.Error("Error while reading dir buffer", {{"path", path}, {"batch", n}, {"error", err}});
      scanError();
      return std::unexpected(err);
    }
    ++n;
    logger_.Debug("Starting process for scan batch", {{"path", path}, {"batch", n}});
    if (auto s = handler(*entries, path, store::MakeBatchKey(dirKey, n)); !s) {
      // A cancellation is passed on without being logged or counted as a scan error.
      if (!hx::is(s.error(), hx::kCanceled)) {
        logger_.Error("Error while processing scan batch",
                      {{"path", path}, {"batch", n}, {"error", s.error()}});
        scanError();
      }
      // Only a failing handler cancels the walk; a failed read above ends this directory alone.
      // CollectDirLevelInfo passes no function here.
      if (cancel) cancel(s.error());
      return s;
    }
  }
}

// An entry that is hidden or cannot be identified is left out, and the rest of the chunk goes on.
// A failed send or save fails the whole batch and, through processDirBuffer, cancels the walk.
hx::Status Root::processScanBatch(const std::shared_ptr<Walk>& walk, std::vector<DirEntry>& entries,
                                  const std::string& path, const std::string& batchKey) {
  const std::string prefix = dirPrefix(path);
  std::vector<ItemRef> kept;
  kept.reserve(entries.size());
  ItemQueue* queue = walk->queue.get();
  for (auto& e : entries) {
    if (nameHidden(e.name)) {
      logger_.Info("Hidden file skipped", {{"path", path}, {"filename", e.name}});
      continue;
    }
    std::string fullpath = prefix + e.name;
    if (!e.info) {
      logger_.Error("Error while getting file info",
                    {{"path", path}, {"filename", e.name}, {"error", e.info.error()}});
      fsError();
      continue;
    }
    auto id = FetchItemId(walk->ctx, fullpath, &*e.info);
    if (!id) {
      logger_.Error("Error while getting file id",
                    {{"path", path}, {"filename", e.name}, {"error", id.error()}});
      fsError();
      continue;
    }
    auto item = std::make_shared<event::Item>();
    item->set_action(event::SCAN);
    item->set_item_id(std::move(*id));
    item->set_fullpath(std::move(fullpath));
    item->set_is_dir(e.info->is_dir);
    item->set_size(e.info->is_dir ? 0 : e.info->size);
    // Nanoseconds to milliseconds, fraction dropped: 1,234,567,890 becomes 1,234.
    item->set_modified_at(static_cast<std::uint64_t>(e.info->modified_ns / 1'000'000));
    kept.push_back(std::move(item));
  }
  // Plain pointers into the items that kept owns; kept must live until SaveBatch returns.
  std::vector<const event::Item*> view;
  view.reserve(kept.size());
  for (const auto& i : kept) view.push_back(i.get());
  // Every kept entry is indexed before it is sent; the batch is written once all went out.
  processItems(walk, view);
  // Shared: the batch below still reads them.
  if (auto s = safeSendAll(walk->ctx, queue, kept); !s) return s;
  // Runs even when no entry was kept, so the saved total matches the batch numbers used. After a
  // failed send this line is not reached and the batch is not saved.
  return records_->SaveBatch(walk->ctx, view, batchKey);
}

void Root::processItems(const std::shared_ptr<Walk>& walk,
                        std::span<const event::Item* const> items) {
  // submitDir only queues, so no directory is read here; a job may start before this chunk is in
  // the index.
  for (const event::Item* item : items) {
    if (item->is_dir()) submitDir(walk, item->fullpath());
  }
  AddAllToCuckoo(items);
}

hx::Status Root::processCachedItems(const std::shared_ptr<Walk>& walk, const std::string& path) {
  // Stored items are not sent; their subdirectories are walked with the walk's queue, so one that
  // the store lacks is read from disk and sent.
  auto s = records_->GetBatches(walk->ctx, path, [&](std::uint16_t, event::ItemList& batch) {
    // The pointers refer to the batch passed to this call, so the view is built anew for each one
    // and not kept.
    std::vector<const event::Item*> view;
    view.reserve(batch.items_size());
    for (const auto& item : batch.items()) view.push_back(&item);
    processItems(walk, view);
    return true;
  });
  if (!s) {
    logger_.Error("Error while fetching cached data for path", {{"path", path}, {"error", s.error()}});
    // A failed replay is counted and returned, without cancelling the walk itself.
    scanError();
  }
  return s;
}

hx::Status Root::CollectDirLevelInfo(const hx::Context& ctx, const std::string& path,
                                     std::shared_ptr<ItemQueue> queue) {
  if (ctx.Done()) return std::unexpected(ctx.Cause());
  if (ancestorHidden(path)) {
    logger_.Debug("Hidden path skipped", {{"path", path}});
    return {};
  }
  auto dir = listing_->Open(hx::winpath::ToNative(path));
  if (!dir) {
    fsError();
    return std::unexpected(dir.error());
  }
  const std::string prefix = dirPrefix(path);
  // Runs wholly on the calling thread with no walk to cancel, hence the null function. It starts
  // no jobs, fetches no ids and leaves the index alone.
  auto result = processDirBuffer(
      ctx, nullptr, **dir, path,
      [&](std::vector<DirEntry>& entries, const std::string& p, const std::string&) -> hx::Status {
        for (auto& e : entries) {
          // Needed for each entry, since safeSend with a null queue succeeds without looking at
          // the context.
          if (ctx.Done()) return std::unexpected(ctx.Cause());
          if (nameHidden(e.name)) {
            logger_.Debug("Hidden file skipped", {{"path", p}, {"filename", e.name}});
            continue;
          }
          if (!e.info) {
            logger_.Error("Error while getting file info",
                          {{"path", p}, {"filename", e.name}, {"error", e.info.error()}});
            fsError();
            continue;
          }
          auto item = std::make_shared<event::Item>();
          item->set_action(event::SCAN);
          item->set_fullpath(prefix + e.name);
          item->set_is_dir(e.info->is_dir);
          item->set_size(e.info->is_dir ? 0 : e.info->size);
          item->set_modified_at(static_cast<std::uint64_t>(e.info->modified_ns / 1'000'000));
          // Sent one by one, so entries before a failure have already gone out.
          if (auto s = safeSend(ctx, queue.get(), std::move(item)); !s) return s;
        }
        return {};
      });
  logger_.Debug("Closing dir buffer", {{"path", path}});
  if (auto c = (*dir)->Close(); !c) {
    logger_.Error("Error while closing dir buffer", {{"path", path}, {"error", c.error()}});
    fsError();
  }
  return result;
}

}  // namespace hx::scanner::scan
