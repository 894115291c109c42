// util/nelvor_job_activity.h: a job of the job manager.
//
// A job runs one long piece of work on a thread of POCO's default thread pool and can be
// started, stopped, waited for and asked for its progress. Each implementation owns a
// Poco::Activity bound to its own run; `start`, `isRunning` and `wait` are exactly those of the
// activity: starting does nothing while the run is in progress, and destroying a job whose run
// is in progress stops it and waits for its end.
//
// The virtual operations keep this order: plug-ins built against the library call them by slot.
//
// Thread-safety: every operation may be called from any thread while the run goes on.
#pragma once

#include <cstdint>
#include <string>

namespace Nelvor::Util {

class NelvorJobActivity {
 public:
  virtual ~NelvorJobActivity() {}
  // Starts the run on a pooled thread; does nothing while the run is in progress.
  virtual void start() = 0;
  // Asks the run to end and ends the job's child processes; never fails.
  virtual void stop() = 0;
  // True while the run is in progress.
  virtual bool isRunning() const = 0;
  // While the run is in progress, blocks until it has ended (no time limit); else returns.
  virtual void wait() = 0;
  // True once a run has ended: finished, failed or stopped.
  virtual bool isComplete() const = 0;
  // What the job works on: the folder or file of a media job, the video of a live stream.
  virtual std::string getFolder() const = 0;
  // Work items done so far.
  virtual std::int32_t getCompleted() const = 0;
  // Work items found.
  virtual std::int32_t getTotal() const = 0;
};

}  // namespace Nelvor::Util
