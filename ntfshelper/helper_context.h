// ntfshelper/helper_context.h: the objects that request handlers share.
//
// Settings and the path map are fixed when the context is made. The rights cache and the lock
// table lock themselves. The realtime flag and worker are published together, once, after the
// server has started; a request sees both or neither. The context counts requests in flight so
// that the service's stop can wait for them before the cache and the worker go.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "ntfshelper/helper_settings.h"
#include "ntfshelper/hx_lock_manager.h"
#include "ntfshelper/ntfs_rights.h"
#include "ntfshelper/realtime_worker.h"
#include "ntfshelper/rights_cache.h"

class HelperContext {
 public:
  // Throws Poco::InvalidArgumentException ("expireTime must be at least 25 ms") for a cache
  // lifetime below 25 ms. `locks` and `rights` must outlive the context.
  HelperContext(const HelperSettings& settings, const PathMap& pathMap,
                Helper::HXLockManager& locks, NtfsRights& rights);

  const HelperSettings settings;
  const PathMap pathMap;
  Helper::HXLockManager& locks;
  NtfsRights& rights;
  RightsCache rightsCache;  // rights texts by "<path>,<user>", living settings.cacheexpiry ms

  // Sets the realtime flag to "1" together with the worker (which may be null).
  void publishRealtime(std::shared_ptr<RealtimeWorker> worker);
  // The realtime flag ("0" or "1") and the worker, as one publication.
  struct Realtime {
    std::string flag;
    std::shared_ptr<RealtimeWorker> worker;
  };
  Realtime realtime() const;

  // Marks one request in flight for its lifetime.
  class Request {
   public:
    explicit Request(HelperContext& context);
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

   private:
    HelperContext& context_;
  };
  // Blocks until no request is in flight.
  void waitForRequests();

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::atomic<int> inFlight_{0};  // changed without the mutex; its fall to 0 notifies under it
  bool realtime_ = false;
  std::shared_ptr<RealtimeWorker> worker_;
};
