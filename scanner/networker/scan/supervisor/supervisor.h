// scanner/networker/scan/supervisor/supervisor.h: the queue of directories the networker
// re-visits to find changes that no notification reported.
//
// The scan adds every directory it walks; the polling watcher takes them back out, all at once
// with ForceNext for its catch-up, then one at a time as each becomes due with Next. The
// Supervisor forwards to its strategy (the PriorityQueue of strategy/).
//
// Thread-safety: as safe as its strategy (the PriorityQueue is safe from any thread). WithOptions
// is for set-up, before the supervisor is shared.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "scanner/networker/scan/supervisor/strategy/strategy.h"

namespace hx::scanner {

struct SupervisorOptions {
  std::shared_ptr<strategy::Strategy> strategy;
};

struct SupervisorOption {
  std::function<SupervisorOptions(SupervisorOptions)> f;
};

SupervisorOption WithStrategy(std::shared_ptr<strategy::Strategy> s);

class Supervisor {
 public:
  Supervisor() = default;
  explicit Supervisor(std::shared_ptr<strategy::Strategy> s);

  // Applies each option in order to the current options; returns this supervisor.
  template <class... O>
  Supervisor& WithOptions(O&&... options) {
    (apply(std::forward<O>(options)), ...);
    return *this;
  }

  void Add(const std::string& path);
  void Remove(const std::string& path);
  hx::Result<strategy::Due> Next(std::stop_token stop);
  hx::Result<std::string> ForceNext();

 private:
  void apply(const SupervisorOption& o) { o_ = o.f(std::move(o_)); }
  SupervisorOptions o_;
};

// A supervisor over a PriorityQueue with the default rules on the real file system.
std::shared_ptr<Supervisor> NewDefaultSupervisor();

}  // namespace hx::scanner
