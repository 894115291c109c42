/*
 * Runs the folder scanner from a thread of its own: run makes the scanner, publishes it for status
 * requests, starts it and sleeps in five-second waits until the stop flag is set. stop sets the
 * flag, wakes that wait and joins, so the scanner is stopped before stop returns. The flag is not
 * cleared again, so a worker serves one start.
 */
#include "ntfshelper/sync/hx_realtime_network_worker.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <chrono>

namespace {
Poco::Logger& syncLog() { return Poco::Logger::get("Sync"); }
}  // namespace

HXRealtimeNetworkWorker::HXRealtimeNetworkWorker(const PathMap& pathMap,
                                                 HXRealtimeFileScanner::Options options)
    : pathMap_(pathMap), options_(std::move(options)) {}

HXRealtimeNetworkWorker::~HXRealtimeNetworkWorker() = default;

void HXRealtimeNetworkWorker::start() {
  syncLog().debug("Startup HXRealtimeNetworkWorker Thread");
  thread_.start(*this);
  // The event is set before the scanner is made, so a status request right after start can still
  // get an empty text.
  started_.wait();
}

void HXRealtimeNetworkWorker::stop() {
  syncLog().debug("Shutdown HXRealtimeNetworkWorker Thread");
  {
    // Holding the mutex keeps the flag from changing between the wait's check and its sleep;
    // otherwise the wake-up could be lost and the stop delayed by up to five seconds.
    std::lock_guard lock(wakeMutex_);
    stopFlag_ = true;
  }
  wake_.notify_all();
  if (thread_.isRunning()) thread_.join();
  syncLog().debug("HXRealtimeNetworkWorker Thread exited");
}

std::string HXRealtimeNetworkWorker::statusText() {
  auto scanner = std::atomic_load(&scanner_);
  return scanner ? scanner->statusText() : std::string();
}

void HXRealtimeNetworkWorker::run() {
  startedFlag_ = true;
  started_.set();
  auto scanner = std::make_shared<HXRealtimeFileScanner>(pathMap_, options_);
  std::atomic_store(&scanner_, scanner);
  scanner->start();
  while (!stopFlag_) {
    try {
      std::unique_lock lock(wakeMutex_);
      wake_.wait_for(lock, std::chrono::milliseconds(5000), [this] { return stopFlag_.load(); });
    } catch (const Poco::Exception& e) {
      syncLog().error("HXRealtimeNetworkWorker::run Poco Exception caught : " + e.displayText() +
                      " ");
    } catch (...) {
      syncLog().error("HXRealtimeNetworkWorker::run Unknown Exception caught : ");
    }
  }
  scanner->stop();
  // A status request still holding the scanner keeps it until its answer is built.
  std::atomic_store(&scanner_, std::shared_ptr<HXRealtimeFileScanner>());
}

std::unique_ptr<RealtimeWorker> makeRealtimeWorker(const PathMap& pathMap) {
  return std::make_unique<HXRealtimeNetworkWorker>(pathMap);
}
