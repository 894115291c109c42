// scanner/networker/scan/supervisor/strategy/priority_queue.h: the directories to re-visit,
// ordered by when each is due.
//
// How soon a directory is due depends on how recently it was modified (`DefaultPriority`):
//   age < 15 min (or in the future)  1 s        age >= 150 days (cold)   5 min
//   age < 5 h                       10 s        between 30 and 150 days  3 min
//   age < 24 h                      20 s        times cannot be read     at once
//   age < 7 days                    45 s
//   age < 30 days                   90 s
// An entry's priority is minus the Unix second at which it is due, so the earliest comes first.
//
// Thread-safety: queueMu_ guards the heap (and the change counter Next waits on); removed_ has a
// mutex of its own. CalculateNextWatch runs outside both locks: it reads the file system.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <string>
#include <unordered_set>
#include <vector>

#include "scanner/networker/scan/supervisor/strategy/strategy.h"

namespace hx::scanner::strategy {

// "empty queue" of ForceNext.
extern const std::error_code kEmptyQueue;

using CalculateNextWatchFunc = std::function<Clock::time_point(const std::string& path)>;
// A test on a directory's modification time, given the current time.
using IsColdItemFunc = std::function<bool(Clock::time_point modified, Clock::time_point now)>;

struct PriorityInterval {
  Clock::duration LessThan;
  Clock::duration AddTime;
};

struct IsColdItem {
  IsColdItemFunc Calculate;
  Clock::duration AddTime;
};

// Where DefaultPriority reads times: a directory's modification time, and the current time.
struct FileTimes {
  std::function<hx::Result<Clock::time_point>(const std::string& path)> modified;
  std::function<Clock::time_point()> now;
};
// The real ones: the modification time of the Windows-form path on this machine, and the clock.
FileTimes SystemFileTimes();

// Holds when the modification time lies strictly before now minus `age`.
IsColdItemFunc OlderThanTime(Clock::duration age);
// OlderThanTime(n times 30 days).
IsColdItemFunc OlderThanMonths(int n);

// The due time of a directory: now when its times cannot be read; now + cold.AddTime when cold;
// otherwise the first band whose LessThan exceeds its age; otherwise now + `fallback`.
CalculateNextWatchFunc DefaultPriority(IsColdItem cold, std::vector<PriorityInterval> bands,
                                       Clock::duration fallback, FileTimes times);
// The bands of the default rules as the first matching one applies them.
Clock::time_point processIntervals(Clock::time_point modified, Clock::time_point now,
                                   const std::vector<PriorityInterval>& bands,
                                   Clock::duration fallback);

class PriorityQueue final : public Strategy {
 public:
  explicit PriorityQueue(CalculateNextWatchFunc calculate);

  void Add(const std::string& path) override;
  hx::Result<std::string> ForceNext() override;
  hx::Result<Due> Next(std::stop_token stop) override;
  void Remove(const std::string& path) override;

  // Entries queued, removed ones included.
  std::size_t Len() const;

  CalculateNextWatchFunc CalculateNextWatch;

 private:
  struct Entry {
    std::string path;
    std::int64_t priority;
    bool operator<(const Entry& o) const { return priority < o.priority; }
  };
  bool isRemoved(const std::string& path) const;

  mutable std::mutex queueMu_;
  std::priority_queue<Entry> Directories_;
  std::uint64_t changes_ = 0;  // bumped by every Add, so a waiting Next looks again
  std::condition_variable_any added_;
  mutable std::mutex removedMu_;
  std::unordered_set<std::string> removed_;
};

// A queue with the default rules above, reading the real file system and clock.
std::unique_ptr<PriorityQueue> NewDefaultPriorityQueue();
// The same rules with the given times (for tests).
std::unique_ptr<PriorityQueue> NewDefaultPriorityQueue(FileTimes times);

}  // namespace hx::scanner::strategy
