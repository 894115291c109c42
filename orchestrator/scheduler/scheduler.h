// orchestrator/scheduler/scheduler.h: keeps messages that must not be handled yet and publishes
// them back to their queue when due.
//
// The messages live in "scheduler.db" (an LMDB file, mode 0600, in a directory made with mode
// 0700), in the named database "schedules": key = due time as decimal Unix seconds, "_", message
// id; value = the message as JSON. Keys sort as bytes, so a cycle reads only the due prefix: the
// keys less than or equal to the current second's text, which leaves a message due in the
// current second for the next cycle. A cycle runs in one write transaction; a publication that
// fails keeps its record for the next cycle, a record that cannot be decoded is dropped.
// The file is locked for this process while it is open. The memory map (the most the file may
// hold) grows as the records need it. A message id too long for a key of the store is cut and
// ended with "~" and a hash of the whole id, so the key stays unique to the message.
//
// New fails on an interval that is not positive.
//
// Thread-safety: Schedule may be called from any thread; Run runs on one task. Close waits for a
// running transaction; Schedule and Cycle after Close fail (kClosed, "database not open").
#pragma once

#include <lmdb.h>

#include <chrono>
#include <functional>
#include <atomic>
#include <memory>
#include <shared_mutex>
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
  // The record key of a message due at `secs`; REQUIRES: mu_ held and the store open.
  std::string Key(std::int64_t secs, const std::string& id) const;
  // Grows the memory map, when needed, so that writing `extra` more bytes leaves it at most
  // half full.
  hx::Status Reserve(std::size_t extra);

  log::Logger logger_;
  std::shared_ptr<messaging::Publisher> publisher_;
  std::chrono::nanoseconds interval_{};
  std::atomic<bool> publisher_closed_{false};
  // Shared by every transaction, taken alone to close the store or to grow its map.
  mutable std::shared_mutex mu_;
  MDB_env* env_ = nullptr;  // guarded by mu_
  int lock_fd_ = -1;        // guarded by mu_
};

}  // namespace hx::orchestrator::scheduler
