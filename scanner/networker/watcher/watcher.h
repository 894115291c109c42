// scanner/networker/watcher/watcher.h: the watchers that keep a scanned share's store in step
// with the share after the scan.
//
// Three watchers stand behind networker::Watcher:
// - VantrelWatcher follows the system's change notifications for the whole share (vantrel/). The
//   listener only filters and hands each notified path to the shared pool, where a job holds the
//   path's stripe, waits (500 ms), looks at the path and records and sends what changed. It runs
//   a catch-up pass (AnalisePath over every stored directory) when it starts and after every
//   reconnection; a back-end error (an overflow included: kOverflow) leads to a reconnection
//   with catch-up, which is how changes lost in an overflow are found again.
// - PollingWatcher re-lists the directories the root's supervisor hands out when due and
//   compares each listing with the directory's stored batches (AnalisePath).
// - Adaptive tries notification first and falls back to polling, with the supervisor refilled
//   from the store, when notification cannot be made, cannot start, or gives up.
// Every change reaches the item queue as CREATE, UPDATE, MOVE or DELETE (SCAN for entries a
// catch-up finds new).
//
// Thread-safety: Watch runs on the caller's task until its context ends; Close may be called
// from any thread. The watchers' shared state is guarded as noted beside it.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "pkg/context/context.h"
#include "pkg/cuckoo/striped_lock.h"
#include "pkg/errors/error.h"
#include "pkg/log/log.h"
#include "pkg/pool/pool.h"
#include "scanner/networker/components.h"
#include "scanner/networker/watcher/delay_queue.h"
#include "scanner/networker/watcher/vantrel/vantrel.h"

namespace hx::scanner::watcher {

using networker::ItemQueue;
using networker::ItemRef;

// The error counters the watchers feed (may be absent: nothing is counted).
class Metrics {
 public:
  virtual ~Metrics() = default;
  virtual void AddWatchError() = 0;
  virtual void AddFileSystemError() = 0;
};

// Counts one watch error (true) or file-system error (false) when `metrics` is given.
void CountError(Metrics* metrics, bool watchError);

// The waits of the watchers (tests shorten them).
struct Timing {
  std::chrono::milliseconds notifyDelay{500};         // before a notified path is examined
  std::chrono::milliseconds confirmDelay{5000};       // before a disappearance is confirmed
  std::chrono::milliseconds reconnectDelay{10000};    // before the first reconnection attempt
  std::chrono::milliseconds reconnectDelayCap{120000};  // doubling stops at or above this
  int reconnectAttempts = 10;
};

struct Deps {
  hx::Pool* workers = nullptr;       // the shared pool; must outlive the watcher
  std::shared_ptr<Metrics> metrics;  // may be null
  hx::log::Logger logger;
  Timing timing;
};

class PollingWatcher : public networker::Watcher {
 public:
  explicit PollingWatcher(Deps deps);
  hx::Status Watch(const hx::Context& ctx, scan::Root& root,
                   std::shared_ptr<ItemQueue> items) override;
  hx::Status Close(const hx::Context&) override { return {}; }

  // Compares one directory's listing with its stored batches, records the listing and sends
  // what changed. True when the directory should stay in the re-visit rotation. Deletion checks
  // it schedules run on `confirmCtx` (the watcher's run), so they outlive a catch-up pass.
  bool AnalisePath(const hx::Context& ctx, const std::string& dir, scan::Root& root,
                   const std::shared_ptr<ItemQueue>& queue, bool catchUp);
  // Sends an UPDATE when the listed entry differs from the stored one; true when sent.
  bool analiseItem(const hx::Context& ctx, event::Item& listed, const event::Item& stored,
                   ItemQueue* queue);

  // The context the deletion checks run on, and the timers that run them.
  void SetConfirmContext(const hx::Context& ctx) { confirmCtx_ = ctx; }

 private:
  void checkDeletion(const std::string& dir, event::Item stored, scan::Root& root,
                     const std::shared_ptr<ItemQueue>& queue);
  void count(bool watchError);

  Deps deps_;
  std::optional<hx::Context> confirmCtx_;
  // Ids seen at a new path and not yet matched with their old path.
  std::mutex candidatesMu_;
  std::unordered_map<std::string, std::string> renameCandidates_;  // guarded by candidatesMu_
  // Deletion checks; last, so that it stops before the state its entries use goes.
  std::unique_ptr<DelayQueue> timers_;
};

class VantrelWatcher : public networker::Watcher {
 public:
  // `catchUpPoolSize` 0 gives 20.
  VantrelWatcher(std::unique_ptr<vantrel::Watcher> fs, std::uint32_t catchUpPoolSize, Deps deps);
  hx::Status Watch(const hx::Context& ctx, scan::Root& root,
                   std::shared_ptr<ItemQueue> items) override;
  // Closes the back end; its result.
  hx::Status Close(const hx::Context&) override;
  // True once a Watch armed the back end and began its catch-up (which drains the supervisor).
  bool CaughtUp() const { return caughtUp_; }

 private:
  struct Run;
  void listenEvents(const std::shared_ptr<Run>& run);
  void listenErrors(const std::shared_ptr<Run>& run);
  // A notification waits out the hold in its stripe's list, not on a pool worker: the first one
  // of an idle stripe sets a timer, and a pool job then handles the stripe's due notifications
  // in arrival order, one after another.
  void holdNotification(const std::shared_ptr<Run>& run, std::string path, vantrel::Op op);
  void scheduleStripe(std::uint64_t stripe, std::chrono::steady_clock::time_point due);
  void drainStripe(std::uint64_t stripe);
  void handleNotification(const std::shared_ptr<Run>& run, const std::string& path,
                          vantrel::Op op);
  void handleFileEvent(const std::shared_ptr<Run>& run, event::Item item,
                       const hx::os::FileInfo& info);
  void handleDelete(const std::shared_ptr<Run>& run, event::Item item);
  void reconnect(const std::shared_ptr<Run>& run);
  void runCatchUp(const std::shared_ptr<Run>& run, bool repopulate);
  void count(bool watchError);

  std::unique_ptr<vantrel::Watcher> fs_;
  std::uint32_t catchUpPoolSize_;
  Deps deps_;
  hx::structure::StripedLock muAnalyzing_{1024};
  struct Held {
    std::chrono::steady_clock::time_point due;
    std::shared_ptr<Run> run;
    std::string path;
    vantrel::Op op;
  };
  // Notifications in their hold, by stripe of muAnalyzing_; `active` while a timer or a job of
  // the stripe is under way (it then takes what arrives meanwhile).
  struct HeldStripe {
    std::mutex mu;
    std::deque<Held> held;  // guarded by mu, in arrival order
    bool active = false;    // guarded by mu
  };
  std::unique_ptr<HeldStripe[]> heldStripes_{new HeldStripe[muAnalyzing_.StripeCount()]};
  std::atomic<bool> reconnecting_{false};
  std::atomic<bool> caughtUp_{false};
  std::mutex catchUpMu_;  // one catch-up pass at a time
  std::mutex closeMu_;
  bool closed_ = false;  // guarded by closeMu_
  // Deletion confirmations; its entries may hold a Watch's state, never the watcher itself.
  DelayQueue timers_;
};

// Makes the notification watcher on demand (once per Watch of Adaptive).
using NotifyWatcherProvider = std::function<hx::Result<std::shared_ptr<VantrelWatcher>>()>;

class Adaptive : public networker::Watcher {
 public:
  Adaptive(std::shared_ptr<networker::Watcher> polling, NotifyWatcherProvider notifyProvider,
           hx::log::Logger logger);
  hx::Status Watch(const hx::Context& ctx, scan::Root& root,
                   std::shared_ptr<ItemQueue> items) override;
  hx::Status Close(const hx::Context&) override;

 private:
  std::shared_ptr<networker::Watcher> polling_;
  NotifyWatcherProvider notifyProvider_;
  hx::log::Logger logger_;
};

// A notification watcher over the system's notifier with an event queue of `bufferSize`.
hx::Result<std::shared_ptr<VantrelWatcher>> NewVantrelWatcher(std::size_t bufferSize,
                                                              std::uint32_t catchUpPoolSize,
                                                              Deps deps);

// The watcher for `watch_strategy`: "polling" a bare PollingWatcher, anything else Adaptive.
std::shared_ptr<networker::Watcher> New(const std::string& strategy, std::size_t bufferSize,
                                        std::uint32_t catchUpPoolSize, Deps deps);

// Queues every stored directory (breadth first from the root) with the root's supervisor.
void repopulateSupervisor(const hx::Context& ctx, scan::Root& root, const hx::log::Logger& log);

// Hands every queued directory of `next` to `submit` as a `handle` job until `next` stays empty
// with no job running, or `ctx` ends.
void drainQueue(const hx::Context& ctx, const std::function<hx::Result<std::string>()>& next,
                const std::function<void(hx::Pool::Job)>& submit,
                const std::function<void(const std::string&)>& handle, const hx::log::Logger& log);

}  // namespace hx::scanner::watcher
