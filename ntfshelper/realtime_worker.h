// ntfshelper/realtime_worker.h: what the helper's frame needs of the realtime indexer.
//
// The frame makes one worker when realtimeconfig.ini enables the indexer, starts it after the
// HTTP server, stops it after the server has stopped and every request has ended, and asks it
// for its part of the /status reply meanwhile.
// Thread-safety: statusText() may be called from request threads while the worker runs.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ntfshelper/helper_settings.h"

class RealtimeWorker {
 public:
  virtual ~RealtimeWorker() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  // The worker's "<realtime_record>" elements, one per external folder; empty while it has none.
  virtual std::string statusText() = 0;
};

// Makes the worker over the helper's path map; may return null when no indexer is built in.
using RealtimeWorkerFactory = std::function<std::unique_ptr<RealtimeWorker>(const PathMap&)>;
