// orchestrator/report/metrics/group/group.h: the records of one worker group in the report.
//
// A ConsumerGroup holds the worker records of one group in the order they were added and builds
// the group data that the dashboard shows: lifetime and window sums, per-worker figures and
// message rates. Data() gives the typed form; GetData() its JSON object.
//
// Thread-safety: every member may be used from any thread; the worker list has its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orchestrator/report/metrics/worker/worker.h"
#include "pkg/errors/error.h"

namespace hx::orchestrator::report::group {

struct ConsumerMetrics {
  std::uint64_t Messages = 0;
  float MessagesPerSec = 0;
  std::uint64_t DLQ = 0;
  std::uint64_t Errors = 0;
  std::uint64_t Restarts = 0;
  // Sets MessagesPerSec to Messages over `span`, counting a span under a second as one second.
  void Refresh(std::chrono::nanoseconds span);
};

struct ConsumerTemplateData {
  std::string WorkerName;
  std::string WorkerStatus;
  std::string WorkerIdentifier;
  std::string Uptime;
  std::map<std::string, std::uint64_t> EventsFrequency;
  ConsumerMetrics Lifetime;
  ConsumerMetrics Window;
};

struct ConsumerGroupTemplateData {
  std::string GroupIdentifier;
  std::int64_t WorkerCount = 0;
  std::string WindowSize;
  ConsumerMetrics Lifetime;
  ConsumerMetrics Window;
  std::vector<ConsumerTemplateData> Workers;
};

void to_json(nlohmann::ordered_json& j, const ConsumerMetrics& m);
void to_json(nlohmann::ordered_json& j, const ConsumerTemplateData& d);
void to_json(nlohmann::ordered_json& j, const ConsumerGroupTemplateData& d);

class Group {
 public:
  virtual ~Group() = default;
  virtual hx::Status Add(std::shared_ptr<worker::Worker> w) = 0;
  virtual hx::Status Remove(const std::shared_ptr<worker::Worker>& w) = 0;
  virtual std::int64_t WorkerCount() const = 0;
  virtual std::uint64_t ErrorCount() const = 0;
  virtual nlohmann::ordered_json GetData() const = 0;
  virtual std::string GetIdentifier() const = 0;
  virtual std::string GetType() const = 0;
};

class ConsumerGroup : public Group {
 public:
  ConsumerGroup(std::string identifier, std::chrono::nanoseconds window_size);

  hx::Status Add(std::shared_ptr<worker::Worker> w) override;
  hx::Status Remove(const std::shared_ptr<worker::Worker>& w) override;
  std::int64_t WorkerCount() const override;
  std::uint64_t ErrorCount() const override;
  nlohmann::ordered_json GetData() const override;
  std::string GetIdentifier() const override { return identifier_; }
  std::string GetType() const override { return worker::kConsumerGroupType; }

  ConsumerGroupTemplateData Data() const;

 private:
  const std::string identifier_;
  const std::chrono::nanoseconds window_size_;
  const std::chrono::steady_clock::time_point started_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<worker::Consumer>> workers_;  // guarded by mu_
};

// Makes the record of a group; only "consumer-group" is known.
hx::Result<std::shared_ptr<Group>> NewGroup(const std::string& identifier, const std::string& type,
                                            std::chrono::nanoseconds window_size);

}  // namespace hx::orchestrator::report::group
