/*
 * Forwards each queue operation to the one strategy held in `o_`, so the order, the due times and
 * the answer of an empty queue come from that strategy.
 */
#include "scanner/networker/scan/supervisor/supervisor.h"

#include "pkg/log/log.h"
#include "scanner/networker/scan/supervisor/strategy/priority_queue.h"

namespace hx::scanner {

// The option keeps its own share of `s` and copies it at each use, so supervisors given the same
// option share one queue.
SupervisorOption WithStrategy(std::shared_ptr<strategy::Strategy> s) {
  return {[s = std::move(s)](SupervisorOptions o) {
    o.strategy = s;
    return o;
  }};
}

Supervisor::Supervisor(std::shared_ptr<strategy::Strategy> s) { o_.strategy = std::move(s); }

// Needs a strategy: a default-constructed supervisor has none until WithStrategy is applied.
void Supervisor::Add(const std::string& path) {
  hx::log::Default().Debug("Adding path to the supervisor queue", {{"path", path}});
  o_.strategy->Add(path);
}

void Supervisor::Remove(const std::string& path) {
  hx::log::Default().Debug("Removing path from the supervisor queue", {{"path", path}});
  o_.strategy->Remove(path);
}

hx::Result<strategy::Due> Supervisor::Next(std::stop_token stop) {
  return o_.strategy->Next(std::move(stop));
}

hx::Result<std::string> Supervisor::ForceNext() { return o_.strategy->ForceNext(); }

std::shared_ptr<Supervisor> NewDefaultSupervisor() {
  return std::make_shared<Supervisor>(strategy::NewDefaultPriorityQueue());
}

}  // namespace hx::scanner
