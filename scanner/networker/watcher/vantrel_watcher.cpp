// scanner/networker/watcher/vantrel_watcher.cpp: the notification watcher and the adaptive one.
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "os/dir_listing.h"
#include "pkg/duration/duration.h"
#include "pkg/winpath/winpath.h"
#include "scanner/networker/watcher/watcher.h"

namespace hx::scanner::watcher {
namespace {

// Wall-clock milliseconds, the unit that handleNotification also converts file times to.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string WatchPath(const scan::Root& root) { return hx::winpath::Join(root.Path, "..."); }

// The notified name as a store path: cleaned, without any "...\" left by the tree mark.
std::string NotifiedPath(const vantrel::Event& ev) {
  std::string p = hx::winpath::Clean(vantrel::EventPath(ev));
  // Erases the four characters of "...\", so "C:\share\...\a.txt" becomes "C:\share\a.txt" and
  // matches the path in the store.
  for (auto at = p.find("...\\"); at != std::string::npos; at = p.find("...\\")) p.erase(at, 4);
  return p;
}

}  // namespace

// The state of one Watch: its context, what it watches and the tasks it started.
struct VantrelWatcher::Run {
  hx::Context ctx;
  scan::Root& root;
  std::shared_ptr<ItemQueue> items;
  // Holds the one error that ends the watch; reconnect fills it and Watch waits on it.
  hx::Queue<hx::Error> watchErr{1};

  std::mutex mu;
  std::vector<std::jthread> tasks;                        // guarded by mu
  // Each catch-up watcher owns the delay queue with its pending deletion checks. Destroying the
  // watcher early would drop those checks.
  std::vector<std::shared_ptr<PollingWatcher>> catchUps;  // guarded by mu; keep their checks

  Run(hx::Context c, scan::Root& r, std::shared_ptr<ItemQueue> q)
      : ctx(std::move(c)), root(r), items(std::move(q)) {}

  // Tasks hold a shared pointer to their Run, and the Run holds their threads, so Join is needed
  // to break the cycle.
  void Spawn(std::function<void()> fn) {
    std::lock_guard lock(mu);
    tasks.emplace_back(std::move(fn));
  }
  void Join() {
    std::vector<std::jthread> all;
    {
      std::lock_guard lock(mu);
      // Taken out under the lock but joined without it, because a task that is ending may call
      // Spawn, which needs mu.
      all.swap(tasks);
    }
    all.clear();  // joins
  }
};

VantrelWatcher::VantrelWatcher(std::unique_ptr<vantrel::Watcher> fs, std::uint32_t catchUpPoolSize,
                               Deps deps)
    : fs_(std::move(fs)),
      catchUpPoolSize_(catchUpPoolSize == 0 ? 20 : catchUpPoolSize),
      deps_(std::move(deps)) {}

void VantrelWatcher::count(bool watchError) { CountError(deps_.metrics.get(), watchError); }

// Only the first call reaches the notifier; later ones return success.
hx::Status VantrelWatcher::Close(const hx::Context&) {
  {
    std::lock_guard lock(closeMu_);
    if (closed_) return {};
    closed_ = true;
  }
  return fs_->Close();
}

// Starts the two listeners, registers the share, catches up on what changed earlier, then blocks
// until the context ends or reconnection is given up. An ended context counts as success; an error
// lets Adaptive fall back to polling.
hx::Status VantrelWatcher::Watch(const hx::Context& ctx, scan::Root& root,
                                 std::shared_ptr<ItemQueue> items) {
  auto run = std::make_shared<Run>(hx::Context::WithCancel(ctx), root, std::move(items));
  // Both listeners run before the share is added, so its first notifications and errors find a
  // reader.
  std::jthread events([this, run] { listenEvents(run); });
  std::jthread errors([this, run] { listenErrors(run); });
  auto finish = [&](hx::Status result) {
    // Cancelled first: this wakes the listeners and any reconnect that is sleeping, without which
    // the joins would not return. The error listener is joined before the tasks because it starts
    // them.
    run->ctx.Cancel();
    events.join();
    errors.join();
    // Reconnection and catch-up tasks may start others while they end.
    while (true) {
      run->Join();
      std::lock_guard lock(run->mu);
      if (run->tasks.empty()) break;
    }
    return result;
  };

  // Fails before caughtUp_ is set, which tells Adaptive that the supervisor is still full.
  if (auto st = fs_->Add(WatchPath(root)); !st) return finish(st);
  deps_.logger.Info("Watching for OS events");
  // Set before the pass, since even an interrupted pass has taken folders out of the supervisor.
  caughtUp_ = true;
  runCatchUp(run, false);

  auto err = run->watchErr.Receive(ctx.Token());
  if (err) return finish(std::unexpected(*err));
  return finish({});
}

// Only filters and queues. File access happens later on the workers, so a slow share does not hold
// up the reading of notifications.
void VantrelWatcher::listenEvents(const std::shared_ptr<Run>& run) {
  while (true) {
    auto ev = fs_->Events().Receive(run->ctx.Token());
    if (!ev) return;
    std::string path = NotifiedPath(*ev);
    if (run->root.SkipHiddenFile(hx::winpath::Base(path), path)) {
      deps_.logger.Debug("Event on file skipped", {{"path", path}});
      continue;
    }
    deps_.logger.Debug("OSNotifyWatcher got event", {{"event", ev->Op.String()}, {"path", path}});
    holdNotification(run, std::move(path), ev->Op);
  }
}

// Delays a notification by notifyDelay and keeps the order of those for the same path. Paths are
// spread over stripes by the index of their lock, and each stripe has at most one drain scheduled
// or running.
void VantrelWatcher::holdNotification(const std::shared_ptr<Run>& run, std::string path,
                                      vantrel::Op op) {
  const auto due = std::chrono::steady_clock::now() + deps_.timing.notifyDelay;
  const std::uint64_t stripe = muAnalyzing_.idx(path);
  HeldStripe& s = heldStripes_[stripe];
  {
    std::lock_guard lock(s.mu);
    s.held.push_back({due, run, std::move(path), op});
    // The active drain will reach the new entry; a second one could handle two events of a path
    // out of order.
    if (s.active) return;
    s.active = true;
  }
  scheduleStripe(stripe, due);
}

void VantrelWatcher::scheduleStripe(std::uint64_t stripe,
                                    std::chrono::steady_clock::time_point due) {
  // Rounded up, so that nothing is handled before its hold has passed. The timer fires whatever
  // becomes of the run: the job drops the notifications of runs that ended.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
  // On the run's own context the queue could drop the entry, and the stripe would stay active with
  // nobody to drain it. The timer thread merely submits the job, leaving the handling to the
  // workers.
  timers_.Schedule(hx::Context::Background(), std::max(wait, std::chrono::milliseconds(0)),
                   [this, stripe] { deps_.workers->Submit([this, stripe] { drainStripe(stripe); }); });
}

// Handles the entries of one stripe from the front until the stripe is empty or its front is not
// yet due.
void VantrelWatcher::drainStripe(std::uint64_t stripe) {
  HeldStripe& s = heldStripes_[stripe];
  for (;;) {
    Held next;
    {
      std::lock_guard lock(s.mu);
      if (s.held.empty()) {
        // Cleared under the same lock as the check for emptiness, so an entry added just
        // afterwards finds the stripe inactive and schedules a new drain.
        s.active = false;
        return;
      }
      if (s.held.front().due > std::chrono::steady_clock::now()) {
        const auto due = s.held.front().due;
        // Still active: what arrives meanwhile queues behind.
        scheduleStripe(stripe, due);
        return;
      }
      next = std::move(s.held.front());
      s.held.pop_front();
    }
    // Runs without s.mu, so listenEvents can go on queueing into this stripe meanwhile.
    if (!next.run->ctx.Done()) handleNotification(next.run, next.path, next.op);
  }
}

void VantrelWatcher::listenErrors(const std::shared_ptr<Run>& run) {
  while (true) {
    auto err = fs_->Errors().Receive(run->ctx.Token());
    if (!err) return;
    count(true);
    deps_.logger.Error("Vantrel: some error happened while watching", {{"error", err->message()}});
    // On a task of its own, because reconnect sleeps between attempts and this loop must keep
    // reading errors.
    run->Spawn([this, run] { reconnect(run); });
  }
}

// Looks at the file as it is now and lets that outweigh the notification: whatever still exists
// goes to handleFileEvent, which picks the action itself. The notified operation matters only when
// Stat fails, and then a create or a plain change is dropped.
void VantrelWatcher::handleNotification(const std::shared_ptr<Run>& run, const std::string& path,
                                        vantrel::Op op) {
  auto unlock = muAnalyzing_.Lock(path);
  event::ActionType action = event::UPDATE;
  // One notification can carry several operations; create wins over rename, and rename over
  // remove.
  if (op.Has(vantrel::Op::kCreate)) {
    action = event::CREATE;
  } else if (op.Has(vantrel::Op::kRename)) {
    action = event::MOVE;
  } else if (op.Has(vantrel::Op::kRemove)) {
    action = event::DELETE;
  }
  event::Item item;
  item.set_action(action);
  item.set_fullpath(path);
  item.set_is_dir(false);
  item.set_size(0);
  item.set_modified_at(static_cast<std::uint64_t>(NowMs()));

  auto info = hx::os::DefaultDirListing().Stat(hx::winpath::ToNative(path));
  if (info) {
    item.set_is_dir(info->is_dir);
    item.set_size(info->is_dir ? 0 : info->size);
    // Nanoseconds to milliseconds: 1700000000123456789 becomes 1700000000123.
    item.set_modified_at(static_cast<std::uint64_t>(info->modified_ns / 1'000'000));
    handleFileEvent(run, std::move(item), *info);
    return;
  }
  if (action == event::MOVE) {
    // The old name of a rename: its record leaves the store, and its path the path index, so
    // that an entry created later under the old name is recorded as new.
    (void)run->root.RemoveItem(run->ctx, path, nullptr);
    run->root.RemoveFromCuckooFullpath(path);
  } else if (action == event::DELETE) {
    // Programs often replace a file by deleting and recreating it, so handleDelete looks again
    // after the delay.
    timers_.Schedule(run->ctx, deps_.timing.confirmDelay,
                         [this, run, item = std::move(item)]() mutable {
                           handleDelete(run, std::move(item));
                         });
  }
}

// Chooses the action from two lookups. A known path is an UPDATE, whatever its id; an unknown path
// with a known id is a MOVE; when both are unknown it is a CREATE.
void VantrelWatcher::handleFileEvent(const std::shared_ptr<Run>& run, event::Item item,
                                     const hx::os::FileInfo& info) {
  scan::Root& root = run->root;
  // A copy, because item is moved into AddItem while path is still needed for the log.
  const std::string path = item.fullpath();
  auto id = root.FetchItemId(run->ctx, path, &info);
  if (!id) {
    deps_.logger.Error("Error while fetching item id, skipping item",
                       {{"path", path}, {"error", id.error().message()}});
    count(false);
    return;
  }
  item.set_item_id(*id);
  const bool idKnown = root.LookupCuckooId(*id);
  if (root.LookupCuckooFullpath(path)) {
    // A known path with a new id, as when a file was replaced under the same name: the new id must
    // be indexed, or a later move of the file would look like a creation.
    if (!idKnown) root.InsertCuckooId(*id);
    item.set_action(event::UPDATE);
    (void)scan::Root::safeSend(run->ctx, run->items.get(), std::make_shared<event::Item>(item));
    return;
  }
  if (idKnown) {
    if (item.is_dir()) {
      // A moved folder brings its content along, so its entries are walked and sent as moves too.
      // The walk fills a bounded queue on its own thread while this one empties it; closing the
      // queue ends the loop, and the thread is joined at the end of the block, before the folder
      // itself is added.
      auto moved = std::make_shared<ItemQueue>(1000);
      std::jthread walk([&] {
        (void)root.ScanMovedPath(run->ctx, path, moved);
        moved->Close();
      });
      while (auto sub = moved->Receive(run->ctx.Token())) {
        (*sub)->set_action(event::MOVE);
        (void)scan::Root::safeSend(run->ctx, run->items.get(), *sub);
      }
    }
    item.set_action(event::MOVE);
  } else {
    item.set_action(event::CREATE);
  }
  if (auto st = root.AddItem(run->ctx, hx::winpath::Dir(path), std::move(item), run->items); !st) {
    deps_.logger.Error("Error while adding new item", {{"path", path}, {"error", st.error().message()}});
    count(true);
  }
}

// Second look at a removal, after confirmDelay.
void VantrelWatcher::handleDelete(const std::shared_ptr<Run>& run, event::Item item) {
  if (run->ctx.Done()) return;
  const std::string path = item.fullpath();
  auto info = hx::os::DefaultDirListing().Stat(hx::winpath::ToNative(path));
  // Only a clear "not found" confirms the removal. Any other error, such as an unreachable share,
  // leaves the entry in the store.
  if (info || !hx::is(info.error(), hx::kNotFound)) {
    deps_.logger.Warn("Requested to remove existing item, skipping it.", {{"path", path}});
    return;
  }
  if (auto removed = run->root.RemoveItem(run->ctx, path, run->items); !removed) {
    deps_.logger.Warn("Failed to remove item, probably already removed due to duplicated OS events",
                      {{"path", path}, {"message", removed.error().message()}});
    // No event is sent, so a repeated notification does not report the same deletion twice.
    return;
  }
  run->root.RemoveFromCuckoo(item.item_id(), path);
  deps_.logger.Info("Delete operation performed", {{"item", path}});
  item.set_action(event::DELETE);
  (void)scan::Root::safeSend(run->ctx, run->items.get(), std::make_shared<event::Item>(item));
}

// Tries to add the share again with growing pauses, then runs a catch-up for the changes missed
// meanwhile. When the attempts run out, it ends the watch through watchErr.
void VantrelWatcher::reconnect(const std::shared_ptr<Run>& run) {
  bool expected = false;
  // One reconnection at a time: a broken share can deliver many errors, and each of them starts a
  // task.
  if (!reconnecting_.compare_exchange_strong(expected, true)) return;
  const std::string path = WatchPath(run->root);
  auto delay = deps_.timing.reconnectDelay;
  for (int attempt = 1; attempt <= deps_.timing.reconnectAttempts; ++attempt) {
    if (!hx::SleepFor(run->ctx.Token(), delay)) {
      reconnecting_ = false;
      return;
    }
    deps_.logger.Info("OSNotify: attempting to reconnect", {{"path", run->root.Path}, {"attempt", attempt}});
    auto st = fs_->Add(path);
    if (st) {
      deps_.logger.Info("OSNotify: reconnected successfully", {{"path", run->root.Path}});
      // reconnecting_ stays set until the catch-up is done, so errors that arrive during it do not
      // start another round.
      run->Spawn([this, run] {
        runCatchUp(run, true);
        reconnecting_ = false;
      });
      return;
    }
    deps_.logger.Warn("OSNotify: reconnection attempt failed",
                      {{"attempt", attempt}, {"error", st.error().message()}});
    // Doubles while still below the cap: starting at 5 s with a cap of 30 s, the pauses would be
    // 5, 10, 20, 40 and 40 s.
    if (delay < deps_.timing.reconnectDelayCap) delay *= 2;
  }
  reconnecting_ = false;
  deps_.logger.Error("OSNotify: failed to reconnect after max retries, stopping watcher",
                     {{"path", run->root.Path}});
  (void)run->watchErr.TrySend(
      hx::Error(hx::kUnavailable, "OSNotify: failed to reconnect to network share after max retries"));
}

// Empties the supervisor through a temporary PollingWatcher with a pool of its own. The results of
// AnalisePath are ignored and folders are not put back, so the supervisor is drained afterwards; a
// later pass must refill it first.
void VantrelWatcher::runCatchUp(const std::shared_ptr<Run>& run, bool repopulate) {
  // Keeps two passes from draining the same supervisor at once.
  std::lock_guard lock(catchUpMu_);
  if (repopulate) repopulateSupervisor(run->ctx, run->root, deps_.logger);

  deps_.logger.Info("Starting catchup process");
  const auto start = std::chrono::steady_clock::now();
  // A context for this pass alone, so the final Cancel stops the pool without ending the watch.
  auto passCtx = hx::Context::WithCancel(run->ctx);
  auto pool = hx::NewPool(passCtx, deps_.logger, catchUpPoolSize_);
  Deps deps = deps_;
  // The PollingWatcher outlives this pool, as run->catchUps keeps it. What it still does later,
  // checkDeletion, must therefore not use deps_.workers.
  deps.workers = pool.get();
  auto polling = std::make_shared<PollingWatcher>(deps);
  // Deletions it finds are confirmed after the pass, on the watch's own context.
  polling->SetConfirmContext(run->ctx);
  {
    std::lock_guard runLock(run->mu);
    // Stored before the pass begins, so that the checks it schedules survive the end of this
    // function.
    run->catchUps.push_back(polling);
  }
  auto supervisor = run->root.supervisor();
  drainQueue(
      passCtx, [&] { return supervisor->ForceNext(); },
      [&](hx::Pool::Job job) { pool->Submit(std::move(job)); },
      [&](const std::string& path) { (void)polling->AnalisePath(passCtx, path, run->root, run->items, true); },
      deps_.logger);
  deps_.logger.Info("Catchup process ended",
                    {{"elapsed", hx::FormatDuration(std::chrono::steady_clock::now() - start)}});
  passCtx.Cancel();
}

// Refills the supervisor with the root and each folder reachable through the stored records, level
// by level. It reads the store, not the share; a folder whose record cannot be read is still
// added, but possibly without its subfolders.
void repopulateSupervisor(const hx::Context& ctx, scan::Root& root, const hx::log::Logger& log) {
  log.Info("OSNotify: repopulating supervisor from DB for catch-up after reconnection");
  std::deque<std::string> dirs{root.Path};
  auto supervisor = root.supervisor();
  while (!dirs.empty() && !ctx.Done()) {
    std::string dir = std::move(dirs.front());
    dirs.pop_front();
    supervisor->Add(dir);
    (void)root.records().GetDir(ctx, dir, [&](event::Item& item) {
      if (item.is_dir()) dirs.push_back(item.fullpath());
      return true;
    });
  }
}

// The notification watcher is not built here but by notifyProvider on each Watch, so a failure to
// create it can still lead to polling.
Adaptive::Adaptive(std::shared_ptr<networker::Watcher> polling, NotifyWatcherProvider notifyProvider,
                   hx::log::Logger logger)
    : polling_(std::move(polling)),
      notifyProvider_(std::move(notifyProvider)),
      logger_(std::move(logger)) {}

hx::Status Adaptive::Close(const hx::Context&) {
  (void)polling_->Close(hx::Context::Background());
  return {};
}

// Tries notifications first and polls if they cannot be set up or break down for good. A watch
// that ends with its context returns success and does not start polling.
hx::Status Adaptive::Watch(const hx::Context& ctx, scan::Root& root,
                           std::shared_ptr<ItemQueue> items) {
  logger_.Info("Attempting to watch using OS Notify");
  auto notify = notifyProvider_();
  if (!notify) {
    logger_.Info("Failed to watch using OS Notify, falling back to polling",
                 {{"error", notify.error().message()}});
    return polling_->Watch(ctx, root, items);
  }
  auto st = (*notify)->Watch(ctx, root, items);
  if (!st) {
    logger_.Info("Failed to watch using OS Notify, falling back to polling",
                 {{"error", st.error().message()}});
    // The notification watcher's catch-up drained the supervisor: polling needs it full again.
    if ((*notify)->CaughtUp()) repopulateSupervisor(ctx, root, logger_);
    auto result = polling_->Watch(ctx, root, items);
    (void)(*notify)->Close(hx::Context::Background());
    return result;
  }
  (void)(*notify)->Close(hx::Context::Background());
  return {};
}

hx::Result<std::shared_ptr<VantrelWatcher>> NewVantrelWatcher(std::size_t bufferSize,
                                                              std::uint32_t catchUpPoolSize,
                                                              Deps deps) {
  auto fs = vantrel::NewBufferedWatcher(bufferSize);
  if (!fs) return std::unexpected(fs.error());
  return std::make_shared<VantrelWatcher>(std::move(*fs), catchUpPoolSize, std::move(deps));
}

// Any strategy other than "polling" gives the adaptive watcher. The provider keeps its own copy of
// deps, because it runs long after this function has returned.
std::shared_ptr<networker::Watcher> New(const std::string& strategy, std::size_t bufferSize,
                                        std::uint32_t catchUpPoolSize, Deps deps) {
  auto polling = std::make_shared<PollingWatcher>(deps);
  if (strategy == "polling") return polling;
  return std::make_shared<Adaptive>(
      polling,
      [bufferSize, catchUpPoolSize, deps]() -> hx::Result<std::shared_ptr<VantrelWatcher>> {
        return NewVantrelWatcher(bufferSize, catchUpPoolSize, deps);
      },
      deps.logger);
}

}  // namespace hx::scanner::watcher
