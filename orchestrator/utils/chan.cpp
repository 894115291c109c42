#include "orchestrator/utils/chan.h"

namespace hx::orchestrator {

bool SleepFor(std::chrono::nanoseconds d, std::initializer_list<std::stop_token> stops) {
  Chan<int> never(1);
  int ignored;
  return never.Recv(ignored, stops, std::chrono::steady_clock::now() + d) == ChanStatus::kStopped;
}

}  // namespace hx::orchestrator
