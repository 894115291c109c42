// scanner/networker/scan/supervisor/strategy/strategy.h: how the directory supervisor orders the
// directories it re-visits.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "pkg/errors/error.h"

namespace hx::scanner::strategy {

using Clock = std::chrono::system_clock;

struct Due {
  std::string path;
  Clock::time_point due;  // whole seconds
};

// Implementations are safe for use from any number of threads.
class Strategy {
 public:
  virtual ~Strategy() = default;
  // Queues the directory for its next visit; a path may be queued several times.
  virtual void Add(const std::string& path) = 0;
  // The next queued directory whatever its due time; "empty queue" when there is none.
  virtual hx::Result<std::string> ForceNext() = 0;
  // Blocks until a directory is due (handed out up to 1 s early); kCanceled once `stop` is
  // requested. Each entry goes to one caller.
  virtual hx::Result<Due> Next(std::stop_token stop) = 0;
  // Marks the path removed: its queued entries are dropped as they come out, until an Add.
  virtual void Remove(const std::string& path) = 0;
};

}  // namespace hx::scanner::strategy
