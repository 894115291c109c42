#include "scanner/networker/run_log.h"

#include <mutex>

namespace hx::scanner::networker {
namespace {
std::mutex g_mu;
RunLog& DefaultSlot() {
  static RunLog log;
  return log;
}
}  // namespace

RunLog DefaultRunLog() {
  std::lock_guard lock(g_mu);
  return DefaultSlot();
}

void SetDefaultRunLog(RunLog log) {
  std::lock_guard lock(g_mu);
  DefaultSlot() = std::move(log);
}

}  // namespace hx::scanner::networker
