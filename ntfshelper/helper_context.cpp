#include "ntfshelper/helper_context.h"

HelperContext::HelperContext(const HelperSettings& settings, const PathMap& pathMap,
                             Helper::HXLockManager& locks, NtfsRights& rights)
    : settings(settings),
      pathMap(pathMap),
      locks(locks),
      rights(rights),
      rightsCache(settings.cacheExpiry) {}

void HelperContext::publishRealtime(std::shared_ptr<RealtimeWorker> worker) {
  std::lock_guard guard(mutex_);
  realtime_ = true;
  worker_ = std::move(worker);
}

HelperContext::Realtime HelperContext::realtime() const {
  std::lock_guard guard(mutex_);
  return {realtime_ ? "1" : "0", worker_};
}

HelperContext::Request::Request(HelperContext& context) : context_(context) {
  context_.inFlight_.fetch_add(1, std::memory_order_acq_rel);
}

HelperContext::Request::~Request() {
  if (context_.inFlight_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // Taking the mutex orders this notification after a waiter's test of the count.
    std::lock_guard guard(context_.mutex_);
    context_.idle_.notify_all();
  }
}

void HelperContext::waitForRequests() {
  std::unique_lock guard(mutex_);
  idle_.wait(guard, [this] { return inFlight_.load(std::memory_order_acquire) == 0; });
}
