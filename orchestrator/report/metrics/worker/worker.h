// orchestrator/report/metrics/worker/worker.h: one message processor's record in the report.
//
// A Consumer adds to the processor's own record (name, status, message/dead-letter/error
// windows, topic counts) a restart window, its creation time and an alive flag. Start() runs
// the periodic processing of the message, dead-letter and error windows on three threads until
// Stop() or until the token given to Start() is stopped; the restart window is processed when
// the group data is built. SetAlive(true) counts one restart.
//
// Thread-safety: every member may be used from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "orchestrator/actor/workers/consumer/report.h"
#include "orchestrator/utils/safe_value.h"
#include "pkg/window/window.h"

namespace hx::orchestrator::report::worker {

inline constexpr char kConsumerGroupType[] = "consumer-group";

class Worker {
 public:
  virtual ~Worker() = default;
  virtual std::string GetGroupIdentifier() const = 0;
  virtual std::string GetGroupType() const = 0;
  virtual std::string GetIdentifier() const = 0;
  virtual bool IsAlive() const = 0;
  virtual void SetAlive(bool alive) = 0;
};

struct Options {
  std::string GroupId;
  std::chrono::nanoseconds WindowSize{std::chrono::minutes(30)};
  std::chrono::nanoseconds RefreshInterval{std::chrono::seconds(1)};
};

class Consumer : public consumer::ReportingWorker, public Worker {
 public:
  Consumer(std::string identifier, const Options& options);
  ~Consumer() override;

  std::string GetGroupIdentifier() const override { return Group; }
  std::string GetGroupType() const override { return kConsumerGroupType; }
  std::string GetIdentifier() const override { return Identifier; }
  bool IsAlive() const override { return alive_.Get(); }
  void SetAlive(bool alive) override;

  std::string GetName() const { return Name.Get(); }
  void SetName(std::string name) { Name.Set(std::move(name)); }
  std::string GetStatus() const { return Status.Get(); }
  void SetStatus(std::string status) { Status.Set(std::move(status)); }
  std::chrono::nanoseconds GetUptime() const { return std::chrono::steady_clock::now() - started_; }
  std::chrono::steady_clock::time_point StartedAt() const { return started_; }

  // Starts (or restarts) the periodic processing of Messages, DLQ and Errors; it ends with
  // Stop() or when `parent` is stopped.
  void Start(std::stop_token parent, std::chrono::nanoseconds interval);
  // Ends the periodic processing and waits for its threads.
  void Stop();
  // Whether the periodic processing is running.
  bool Processing() const;

  window::Window Restarts;

 private:
  const std::chrono::steady_clock::time_point started_;
  SafeValue<bool> alive_{true};
  mutable std::mutex mu_;  // guards the members below
  std::chrono::nanoseconds interval_;
  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> link_;
  std::vector<std::jthread> threads_;
};

// Makes a record for a processor and starts its processing under `parent`.
std::shared_ptr<Consumer> NewConsumer(std::stop_token parent, std::string identifier,
                                      const Options& options);

}  // namespace hx::orchestrator::report::worker
