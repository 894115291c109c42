// scanner/networker/watcher/polling.cpp: the polling watcher and the directory analysis that
// is also the notification watcher's catch-up.
#include <chrono>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

#include "pkg/duration/duration.h"
#include "pkg/winpath/winpath.h"
#include "scanner/networker/watcher/watcher.h"

namespace hx::scanner::watcher {
namespace {

// Used for log text on entries new to a directory, whose action is MOVE, SCAN or CREATE, so the
// default stands for CREATE.
std::string ActionEvent(event::ActionType a) {
  switch (a) {
    case event::MOVE: return "move";
    case event::SCAN: return "scan";
    default: return "create";
  }
}

}  // namespace

// Metrics are optional: with a null pointer nothing is counted.
void CountError(Metrics* metrics, bool watchError) {
  if (metrics == nullptr) return;
  if (watchError) {
    metrics->AddWatchError();
  } else {
    metrics->AddFileSystemError();
  }
}

PollingWatcher::PollingWatcher(Deps deps)
    : deps_(std::move(deps)), timers_(std::make_unique<DelayQueue>()) {}

void PollingWatcher::count(bool watchError) { CountError(deps_.metrics.get(), watchError); }

// Hands each path from next to submit until the source is empty and no job is left that could
// refill it. Jobs run handle, which may add folders to the same source, so an empty answer alone
// does not mean the end.
void drainQueue(const hx::Context& ctx, const std::function<hx::Result<std::string>()>& next,
                const std::function<void(hx::Pool::Job)>& submit,
                const std::function<void(const std::string&)>& handle,
                const hx::log::Logger& log) {
  struct Group {
    std::mutex mu;
    std::condition_variable_any cv;
    std::int64_t running = 0;
  };
  // Shared with the jobs rather than kept on the stack, because an ended context lets this
  // function return while jobs are still running.
  auto group = std::make_shared<Group>();
  auto total = std::make_shared<std::atomic<std::int64_t>>(0);
  // Waits until no job runs (true) or the context ends (false).
  auto waitOrCancel = [&]() {
    std::unique_lock lock(group->mu);
    return group->cv.wait(lock, ctx.Token(), [&] { return group->running == 0; });
  };
  while (!ctx.Done()) {
    auto path = next();
    if (!path) {
      // Wait for the running jobs, then ask once more: the last of them may have added subfolders.
      // Only a second empty answer, with nothing running, ends the pass.
      if (!waitOrCancel()) break;
      path = next();
      if (!path) {
        log.Info("Total folders analyzed during catchup", {{"total", total->load()}});
        return;
      }
    }
    {
      // Counted before the submit; otherwise the wait above could see zero while this job is still
      // queued and end the pass too soon.
      std::lock_guard lock(group->mu);
      ++group->running;
    }
    submit([group, total, handle, p = *path] {
      // Lowers the count in a destructor, so that it also happens if handle throws; without it the
      // wait for zero would last until the context ends.
      struct Release {
        Group& g;
        ~Release() {
          std::lock_guard lock(g.mu);
          --g.running;
          g.cv.notify_all();
        }
      } release{*group};
      handle(p);
      ++*total;
    });
  }
  log.Info("Catchup interrupted by context", {{"total", total->load()}});
}

// Works in two phases: a catch-up that visits every waiting folder at once, then a loop that
// visits each folder when it falls due. Returns when the context ends.
hx::Status PollingWatcher::Watch(const hx::Context& ctx, scan::Root& root,
                                 std::shared_ptr<ItemQueue> items) {
  const auto& log = deps_.logger;
  log.Info("Starting watch with polling", {{"path", root.Path}});
  const auto start = std::chrono::steady_clock::now();
  log.Info("Running simple catchup");
  // Kept if SetConfirmContext or an earlier Watch has set it; deletion checks run on this context.
  if (!confirmCtx_) confirmCtx_ = ctx;
  // Folders analysed in the catch-up go into a new supervisor, not back into the one being
  // drained, which would never run empty. Subfolders found on the way are added to
  // root.supervisor(), still the old one at this point, so the same pass visits them too.
  auto fresh = NewDefaultSupervisor();
  auto current = root.supervisor();
  drainQueue(
      ctx, [&] { return current->ForceNext(); },
      [&](hx::Pool::Job job) { deps_.workers->Submit(std::move(job)); },
      [&, fresh](const std::string& path) {
        if (AnalisePath(ctx, path, root, items, true)) fresh->Add(path);
      },
      log);
  // From here on AnalisePath and the loop below work with the new supervisor.
  root.SetSupervisor(fresh);
  log.Info("Finished catch up process for polling",
           {{"elapsed", hx::FormatDuration(std::chrono::steady_clock::now() - start)}});

  while (!ctx.Done()) {
    // Fetched anew on each round, as the root's supervisor can be replaced.
    auto sup = root.supervisor();
    auto due = sup->Next(ctx.Token());
    if (!due) break;
    deps_.workers->Submit([this, ctx, &root, items, d = *due] {
      auto wait = d.due - strategy::Clock::now();
      // The rest of the wait is spent on the worker, so this loop can go on to the next folder.
      if (wait > std::chrono::nanoseconds::zero() && !hx::SleepFor(ctx.Token(), wait)) return;
      if (ctx.Done()) return;
      deps_.logger.Debug("Looking into path changes", {{"path", d.path}});
      // Added back only after the analysis, so a folder is not queued again by this job while it
      // is still being examined.
      if (AnalisePath(ctx, d.path, root, items, false)) root.supervisor()->Add(d.path);
    });
  }
  log.Info("Exiting polling watcher due to context");
  return {};
}

// Decides whether a listed entry differs from its stored form, and sends an UPDATE if so. Times
// are compared in whole units of 1000: with equal sizes, stored 5900 and listed 5100 both give 5
// and count as unchanged, while stored 5900 and listed 6000 give 5 and 6 and count as changed.
bool PollingWatcher::analiseItem(const hx::Context& ctx, event::Item& listed,
                                 const event::Item& stored, ItemQueue* queue) {
  if (listed.size() == stored.size() && stored.modified_at() / 1000 >= listed.modified_at() / 1000) {
    return false;
  }
  listed.set_action(event::UPDATE);
  (void)scan::Root::safeSend(ctx, queue, std::make_shared<event::Item>(listed));
  return true;
}

// Compares one directory level with its stored record, sends the differences and rewrites the
// record. Entries are struck from known as the listing accounts for them, so what is left at the
// end is what disappeared. The result tells the caller whether to keep the folder in rotation.
bool PollingWatcher::AnalisePath(const hx::Context& ctx, const std::string& dir,
                                 scan::Root& root, const std::shared_ptr<ItemQueue>& queue, bool catchUp) {
  const auto& log = deps_.logger;
  log.Debug("Starting analyse path", {{"path", dir}});

  std::unordered_map<std::string, event::Item> known;
  auto got = root.records().GetDir(ctx, dir, [&](event::Item& item) {
    std::string path = item.fullpath();
    known.emplace(std::move(path), std::move(item));
    return true;
  });
  // A missing record is normal for a folder seen for the first time: known stays empty and every
  // entry counts as new. Any other failure must stop here, because an empty known would report the
  // whole folder as new.
  if (!got && !hx::is(got.error(), hx::kNotFound) && !hx::is(got.error(), scan::kNotExist)) {
    if (ctx.Done() || hx::is(got.error(), hx::kCanceled)) return true;
    log.Error("Failed to read known items for path, skipping analysis this round",
              {{"path", dir}, {"error", got.error().message()}});
    count(true);
    return true;
  }
  // The save loop advances by BatchSize, so zero would never end.
  if (root.BatchSize <= 0) {
    log.Error("Cannot analyse path with non-positive BatchSize, skipping",
              {{"path", dir}, {"batch-size", root.BatchSize}});
    return false;
  }

  // The stored count, read before the listing (which writes a count of its own).
  const store::ItemKey key = store::MakeItemKey(dir);
  // Stays 0 when no count can be read; the clean-up at the end then removes nothing.
  std::uint32_t oldCount = 0;
  if (auto c = root.records().GetNumberOfBatches(ctx, key)) oldCount = *c;

  // The whole level is listed before anything changes: a listing that fails midway (the share
  // unreachable for a moment) leaves the stored record as it was and sends nothing.
  auto listing = std::make_shared<ItemQueue>(std::numeric_limits<std::size_t>::max());
  auto listed = root.CollectDirLevelInfo(ctx, dir, listing);
  listing->Close();
  if (!listed) {
    if (ctx.Done()) return true;
    log.Warn("Failed to list path, keeping its stored items this round",
             {{"path", dir}, {"error", listed.error().message()}});
    count(true);
    // A directory that is gone leaves the rotation; its parent's analysis reports it.
    return !hx::is(listed.error(), hx::kNotFound);
  }

  // The new record is built aside and written over the old one at the end.
  std::vector<event::Item> record;
  while (auto next = listing->TryReceive()) {
    event::Item& e = **next;
    auto id = root.FetchItemId(ctx, e.fullpath());
    if (!id) {
      log.Error("Failed to fetch item id on polling watch",
                {{"path", e.fullpath()}, {"error", id.error().message()}});
      count(false);
      // An entry that cannot be identified now keeps what the store knew of it.
      if (auto it = known.find(e.fullpath()); it != known.end()) {
        record.push_back(std::move(it->second));
        // Struck from known as well, or the entry would be taken for a deletion below.
        known.erase(it);
      }
      continue;
    }
    e.set_item_id(*id);
    if (auto it = known.find(e.fullpath()); it != known.end()) {
      const event::Item& stored = it->second;
      // The store can know an entry that the id index does not; this fills the index and puts a
      // folder back into rotation.
      if (!root.LookupCuckooId(*id)) {
        root.AddToCuckoo(*id, e.fullpath());
        if (e.is_dir()) root.supervisor()->Add(e.fullpath());
      }
      // The record keeps the id stored earlier, which checkDeletion later uses to look up the
      // entry.
      e.set_item_id(stored.item_id());
      analiseItem(ctx, e, stored, queue.get());
      record.push_back(e);
      known.erase(it);
      continue;
    }
    // A known id under a path this folder has no record of means the entry was moved here. The new
    // path is noted under its id, so that checkDeletion can recognise the vanished old path as the
    // other half of the move.
    if (root.LookupCuckooId(*id)) {
      e.set_action(event::MOVE);
      std::lock_guard lock(candidatesMu_);
      renameCandidates_[*id] = e.fullpath();
    } else {
      e.set_action(catchUp ? event::SCAN : event::CREATE);
    }
    log.Debug(e.action() == event::MOVE ? "Move detected" : "New item detected",
              {{"event", ActionEvent(e.action())}, {"path", dir}, {"filepath", e.fullpath()},
               {"item-id", *id}});
    root.AddToCuckoo(*id, e.fullpath());
    if (e.is_dir()) root.supervisor()->Add(e.fullpath());
    record.push_back(e);
    (void)scan::Root::safeSend(ctx, queue.get(), std::make_shared<event::Item>(e));
  }

  // Write the record: the batches over the old ones, the count, then the old batches past the
  // new count are dropped.
  auto& records = root.records();
  const std::size_t size = static_cast<std::size_t>(root.BatchSize);
  std::uint32_t batches = 0;
  // Batches are numbered from 1. With a BatchSize of 100, 250 entries make batches 1, 2 and 3 of
  // 100, 100 and 50.
  for (std::size_t at = 0; at < record.size(); at += size) {
    std::vector<const event::Item*> batch;
    for (std::size_t i = at; i < record.size() && i < at + size; ++i) batch.push_back(&record[i]);
    ++batches;
    if (auto s = records.SaveBatch(ctx, batch, store::MakeBatchKey(key, batches)); !s) {
      log.Error("Error while saving batch data into db",
                {{"network-path", root.Path}, {"watching-path", dir}, {"error", s.error().message()}});
      count(true);
      return false;
    }
  }
  auto saved = batches > 0 ? records.SaveTotalBatchesForPath(ctx, key, batches)
                           : records.ProcessEmptyDir(ctx, dir);
  if (!saved) {
    log.Error("Error while saving total number of batches for path while watching",
              {{"network-path", root.Path}, {"watching-path", dir}, {"error", saved.error().message()}});
    count(true);
    return false;
  }
  // With 3 new batches and 5 old ones, 4 and 5 are removed. For an empty folder the loop starts at
  // 2 and leaves batch 1 alone.
  for (std::uint32_t n = std::max<std::uint32_t>(batches, 1) + 1; n <= oldCount; ++n) {
    (void)records.db().Unset(ctx, store::MakeBatchKey(key, n));
  }

  // Not reported yet: the new name may lie in a folder that is analysed later. The delay gives
  // that analysis time to enter its rename candidate.
  for (auto& [path, stored] : known) {
    log.Debug("Potential deletion detected",
              {{"path", dir}, {"filepath", path}, {"item-id", stored.item_id()}});
    timers_->Schedule(*confirmCtx_, deps_.timing.confirmDelay,
                      [this, dir, s = std::move(stored), &root, queue]() mutable {
                        checkDeletion(dir, std::move(s), root, queue);
                      });
  }
  return true;
}

// Settles an entry that was missing from its folder: either the old half of a move or a deletion.
void PollingWatcher::checkDeletion(const std::string& dir, event::Item stored, scan::Root& root,
                                   const std::shared_ptr<ItemQueue>& queue) {
  // Done in both cases, since the old path is no longer valid even after a move.
  root.RemoveFromCuckooFullpath(stored.fullpath());
  {
    std::lock_guard lock(candidatesMu_);
    if (auto it = renameCandidates_.find(stored.item_id()); it != renameCandidates_.end()) {
      deps_.logger.Info("Rename action detected",
                        {{"event", "rename"}, {"path", dir}, {"old-path", stored.fullpath()},
                         {"new-path", it->second}, {"item-id", stored.item_id()}});
      // Each candidate settles one disappearance. No event is sent here, as AnalisePath queued the
      // MOVE when it found the new path.
      renameCandidates_.erase(it);
      return;
    }
  }
  deps_.logger.Info("Delete action detected", {{"event", "delete"}, {"path", dir},
                                               {"filepath", stored.fullpath()},
                                               {"item-id", stored.item_id()}});
  root.RemoveFromCuckoo(stored.item_id(), stored.fullpath());
  stored.set_action(event::DELETE);
  (void)scan::Root::safeSend(*confirmCtx_, queue.get(), std::make_shared<event::Item>(std::move(stored)));
}

}  // namespace hx::scanner::watcher
