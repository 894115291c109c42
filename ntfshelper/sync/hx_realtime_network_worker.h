// ntfshelper/sync/hx_realtime_network_worker.h: the realtime indexer as the helper's frame sees
// it.
//
// The worker runs a thread of its own ("Sync") that makes, starts, stops and destroys the folder
// scanner; statusText gives the scanner's status records. A stop wakes the worker at once and
// returns when the scanner's thread has ended.
#pragma once

#include <Poco/Event.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "ntfshelper/realtime_worker.h"
#include "ntfshelper/sync/hx_realtime_file_scanner.h"

class HXRealtimeNetworkWorker : public Poco::Runnable, public RealtimeWorker {
 public:
  explicit HXRealtimeNetworkWorker(const PathMap& pathMap,
                                   HXRealtimeFileScanner::Options options = {});
  ~HXRealtimeNetworkWorker() override;

  // Starts the thread and returns once it runs; throws when it cannot be started.
  void start() override;
  // Ends the worker's loop, stops the scanner and waits for both threads.
  void stop() override;
  // The scanner's status text, empty until the scanner exists. Any thread.
  std::string statusText() override;

  void run() override;

 private:
  PathMap pathMap_;
  HXRealtimeFileScanner::Options options_;
  Poco::Thread thread_{"Sync"};
  std::atomic<bool> startedFlag_{false};
  Poco::Event started_;  // set with startedFlag_, so that start returns as soon as run runs
  std::atomic<bool> stopFlag_{false};
  std::mutex wakeMutex_;
  std::condition_variable wake_;
  std::shared_ptr<HXRealtimeFileScanner> scanner_;  // read and written with atomic operations
};

// The factory the helper's frame takes: a worker over the path map.
std::unique_ptr<RealtimeWorker> makeRealtimeWorker(const PathMap& pathMap);
