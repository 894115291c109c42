/*
 * Decides when a directory should be visited again and hands directories out in that order. Add
 * asks the due-time function, turns the answer into a negated Unix second and pushes it on a heap;
 * Next sleeps until the top entry is nearly due, while ForceNext takes the top at once. Remove
 * only marks a path, and Next drops marked entries when they reach the top. The heap and the marks
 * have separate mutexes; where both are held, the heap's is taken first.
 */
#include "scanner/networker/scan/supervisor/strategy/priority_queue.h"

#include "os/dir_listing.h"
#include "pkg/log/log.h"
#include "pkg/winpath/winpath.h"

namespace hx::scanner::strategy {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Drops the fraction of a second, so a due time after 1970 is rounded down by less than one
// second.
std::int64_t UnixSeconds(Clock::time_point t) {
  return std::chrono::duration_cast<seconds>(t.time_since_epoch()).count();
}

}  // namespace

const std::error_code kEmptyQueue = hx::Sentinel("empty queue");

FileTimes SystemFileTimes() {
  return FileTimes{
      .modified = [](const std::string& path) -> hx::Result<Clock::time_point> {
        auto info = hx::os::DefaultDirListing().Stat(hx::winpath::ToNative(path));
        if (!info) return std::unexpected(info.error());
        return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
            std::chrono::nanoseconds(info->modified_ns)));
      },
      .now = [] { return Clock::now(); },
  };
}

IsColdItemFunc OlderThanTime(Clock::duration age) {
  // Strict, so a directory exactly `age` old is not yet cold.
  return [age](Clock::time_point modified, Clock::time_point now) { return modified < now - age; };
}

IsColdItemFunc OlderThanMonths(int n) { return OlderThanTime(n * days(30)); }

Clock::time_point processIntervals(Clock::time_point modified, Clock::time_point now,
                                   const std::vector<PriorityInterval>& bands,
                                   Clock::duration fallback) {
  // Bands must be in ascending order, since the first match wins. An age of 10 h fails the 15 min
  // and 5 h bands and matches 24 h, giving 20 s. An age of exactly 15 min falls to the next band,
  // and a time in the future matches the first.
  for (const auto& band : bands) {
    if (modified > now - band.LessThan) return now + band.AddTime;
  }
  return now + fallback;
}

CalculateNextWatchFunc DefaultPriority(IsColdItem cold, std::vector<PriorityInterval> bands,
                                       Clock::duration fallback, FileTimes times) {
  return [cold = std::move(cold), bands = std::move(bands), fallback,
          times = std::move(times)](const std::string& path) {
    auto modified = times.modified(path);
    const auto now = times.now();
    // An unreadable directory is due at once instead of being dropped, so the error does not keep
    // it from being visited.
    if (!modified) return now;
    // Tested before the bands, so a cold directory never reaches them or the fallback.
    if (cold.Calculate(*modified, now)) return now + cold.AddTime;
    return processIntervals(*modified, now, bands, fallback);
  };
}

std::unique_ptr<PriorityQueue> NewDefaultPriorityQueue(FileTimes times) {
  // Directories aged between the last band (30 days) and the cold limit (150 days) are due after
  // 3 minutes, between their neighbours' 90 s and 5 min.
  return std::make_unique<PriorityQueue>(DefaultPriority(
      IsColdItem{OlderThanMonths(5), minutes(5)},
      {{minutes(15), seconds(1)},
       {hours(5), seconds(10)},
       {hours(24), seconds(20)},
       {days(7), seconds(45)},
       {days(30), seconds(90)}},
      minutes(3), std::move(times)));
}

std::unique_ptr<PriorityQueue> NewDefaultPriorityQueue() {
  return NewDefaultPriorityQueue(SystemFileTimes());
}

PriorityQueue::PriorityQueue(CalculateNextWatchFunc calculate)
    : CalculateNextWatch(std::move(calculate)) {}

bool PriorityQueue::isRemoved(const std::string& path) const {
  std::lock_guard<std::mutex> guard(removedMu_);
  return removed_.contains(path);
}

void PriorityQueue::Add(const std::string& path) {
  const Clock::time_point due = CalculateNextWatch(path);  // reads the disk: outside the lock
  {
    // Clearing the mark and pushing the entry happen under queueMu_, so Next cannot see one
    // without the other. Next also takes removedMu_ while holding queueMu_; the opposite order
    // anywhere would risk a deadlock.
    std::lock_guard<std::mutex> guard(queueMu_);
    {
      std::lock_guard<std::mutex> r(removedMu_);
      // Also revives entries of this path queued before it was removed, as marks belong to paths
      // and not to entries.
      removed_.erase(path);
    }
    // The heap puts the largest value on top, so negating makes the earliest due time win: -1000
    // comes before -1060.
    const std::int64_t priority = -UnixSeconds(due);
    hx::log::Default().Debug("Path added to priority queue",
                             {{"path", path}, {"now", UnixSeconds(Clock::now())}, {"next", priority}});
    Directories_.push(Entry{path, priority});
    ++changes_;
  }
  // Wakes all waiters, because each may be sleeping towards a later due time than the new entry's.
  added_.notify_all();
}

void PriorityQueue::Remove(const std::string& path) {
  std::lock_guard<std::mutex> guard(removedMu_);
  // The heap cannot be searched, so queued entries stay and still count in Len. The mark lasts
  // until the next Add of the path, and sleeping callers are not woken.
  removed_.insert(path);
}

hx::Result<std::string> PriorityQueue::ForceNext() {
  hx::log::Default().Debug("forcing next item from priority queue");
  std::lock_guard<std::mutex> guard(queueMu_);
  if (Directories_.empty()) return hx::Fail(kEmptyQueue, "");
  // Neither the due time nor a removal mark is checked here.
  std::string path = Directories_.top().path;
  Directories_.pop();
  return path;
}

hx::Result<Due> PriorityQueue::Next(std::stop_token stop) {
  hx::log::Default().Debug("Fetching next item from priority queue");
  std::unique_lock<std::mutex> lock(queueMu_);
  for (;;) {
    // Checked on each pass and before the heap, so a requested stop wins even over an entry that
    // is due.
    if (stop.stop_requested()) return hx::Fail(hx::kCanceled, "");
    if (Directories_.empty()) {
      // Also returns when a stop is requested, with the heap still empty; going round the loop
      // sorts out which it was.
      added_.wait(lock, stop, [this] { return !Directories_.empty(); });
      continue;
    }
    const Entry& top = Directories_.top();
    if (isRemoved(top.path)) {
      Directories_.pop();
      continue;
    }
    const Clock::time_point due{seconds(-top.priority)};
    // An entry due at second 100 is handed out once the clock passes 99. Negating the priority
    // gives back the due time in whole seconds.
    if (due - Clock::now() < seconds(1)) {
      // Copied before the pop, which destroys the entry that `top` refers to.
      Due out{top.path, due};
      Directories_.pop();
      return out;
    }
    // Sleep until the entry is less than a second from due, or until an Add may have queued an
    // earlier one.
    const std::uint64_t seen = changes_;
    // The lock is released while waiting, so another caller may take the top entry; the loop
    // therefore reads the heap afresh. Comparing the counter sends spurious wake-ups back to
    // sleep.
    added_.wait_until(lock, stop, due - seconds(1), [this, seen] { return changes_ != seen; });
  }
}

std::size_t PriorityQueue::Len() const {
  std::lock_guard<std::mutex> guard(queueMu_);
  return Directories_.size();
}

}  // namespace hx::scanner::strategy
