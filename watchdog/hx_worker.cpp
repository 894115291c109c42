#include "watchdog/hx_worker.h"

#include <Poco/Exception.h>
#include <Poco/LogStream.h>
#include <Poco/Logger.h>
#include <Poco/Notification.h>

namespace Harbex {

HXWorker::HXWorker(int frequency, const std::string& serverUrl, const std::string& ooServiceName,
                   const std::string& ooScriptPath, const std::string& baseDirectory,
                   WorkerOptions options)
    : thread("Sync"),
      ready(Poco::Event::EVENT_AUTORESET),
      baseDirectory(baseDirectory),
      frequency(frequency),
      serverUrl(serverUrl),
      ooServiceName(ooServiceName),
      ooScriptPath(ooScriptPath),
      options_(std::move(options)) {}

HXWorker::~HXWorker() = default;

bool HXWorker::start() {
  Poco::Logger::get("Sync").debug("Startup HXWorker Thread");
  thread.start(*this);
  ready.wait();
  return true;
}

bool HXWorker::stop() {
  Poco::Logger& log = Poco::Logger::get("Sync");
  log.debug("Shutdown HXWorker Thread");
  stopRequested = true;
  queue.wakeUpAll();
  if (thread.isRunning()) thread.join();
  log.debug("HXWorker Thread exited");
  return true;
}

bool HXWorker::isIdle() { return queue.hasIdleThreads(); }

void HXWorker::run() {
  Poco::LogStream log(Poco::Logger::get("Sync"));
  ready.set();
  int counter = 0;
  while (!stopRequested) {
    Poco::AutoPtr<Poco::Notification> note(
        queue.waitDequeueNotification(static_cast<long>(options_.wait.count())));
    if (stopRequested) break;
    ++waitCount_;
    ++counter;
    if (counter > frequency) {
      counter = 0;
      // A failed cycle is logged and the next one comes as usual: the watchdog keeps watching.
      try {
        if (options_.cycle) {
          options_.cycle();
        } else {
          checkServices();
        }
      } catch (const Poco::Exception& e) {
        log.error() << "HXWorker::run"
                    << "Poco Exception caught : " << e.displayText() << " " << e.message()
                    << std::endl;
      } catch (...) {
        log.error() << "HXWorker::run"
                    << "Unknown Exception caught : " << std::endl;
      }
    }
  }
  log.trace() << "-- HxWatchdog Exiting..." << std::endl;
}

}  // namespace Harbex
