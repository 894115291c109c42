// orchestrator/scheduler/scheduler.h: keeps messages that must not be handled yet and publishes
// them back to their queue when due.
//
// The messages live in "scheduler.db" (an LMDB file, mode 0600, in a directory made with mode
// 0700), in the named database "schedules": key = due time as decimal Unix seconds, "_", message
// id; value = the message as JSON. Keys sort as bytes, so a cycle reads only the due prefix: the
// keys less than or equal to the current second's text, which leaves a message due in the
// current second for the next cycle. A cycle runs in one write transaction; a publication that
// fails keeps its record for the next cycle, a record that cannot be decoded is dropped.
// The file is locked for this process while it is open.
//
// Thread-safety: Schedule may be called from any thread; Run runs on one task; Close after Run
// has ended.
#pragma once

#include <lmdb.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "orchestrator/logger/logger.h"
#include "orchestrator/messaging/messaging.h"

namespace hx::orchestrator::scheduler {

// "failed to persist scheduled message".
extern const std::error_code kPersist;

class Scheduler : public messaging::MessageScheduler {
 public:
  static hx::Result<std::unique_ptr<Scheduler>> New(log::Logger logger,
                                                    std::shared_ptr<messaging::Publisher> publisher,
                                                    const std::string& path,
                                                    std::chrono::nanoseconds interval);
  ~Scheduler() override;

  hx::Status Schedule(const messaging::ScheduledMessage& message,
                      std::chrono::system_clock::time_point due) override;
  // Cycles until `stop`; then an error of kind kCanceled.
  hx::Status Run(std::stop_token stop);
  // One cycle.
  hx::Status Cycle(std::stop_token stop);
  hx::Status Close();

  // The clock of the cycles (whole Unix seconds); tests replace it.
  std::function<std::int64_t()> now;

 private:
  Scheduler() = default;
  log::Logger logger_;
  std::shared_ptr<messaging::Publisher> publisher_;
  std::chrono::nanoseconds interval_{};
  MDB_env* env_ = nullptr;
  int lock_fd_ = -1;
};

}  // namespace hx::orchestrator::scheduler
