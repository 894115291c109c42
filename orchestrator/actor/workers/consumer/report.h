// orchestrator/actor/workers/consumer/report.h: what the message processors record about
// themselves for the reports.
//
// A ReportingWorker is one processor's record: its name and status texts, sliding windows of its
// messages, dead-lettered messages and errors, and a counter per topic. WorkerReport hands them
// out and takes them back; MemoryReport is a plain in-memory implementation.
// Thread-safety: every member may be used from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "orchestrator/utils/safe_value.h"
#include "pkg/errors/error.h"
#include "pkg/window/window.h"

namespace hx::orchestrator::consumer {

class EventCounters {
 public:
  void Add(const std::string& topic) {
    std::lock_guard lock(mu_);
    ++counts_[topic];
  }
  std::map<std::string, std::uint64_t> Snapshot() const {
    std::lock_guard lock(mu_);
    return counts_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::uint64_t> counts_;
};

struct ReportingWorker {
  ReportingWorker(std::string identifier, std::string group, std::chrono::nanoseconds window)
      : Identifier(std::move(identifier)),
        Group(std::move(group)),
        Messages(window),
        DLQ(window),
        Errors(window) {}
  const std::string Identifier;
  const std::string Group;
  SafeValue<std::string> Name;
  SafeValue<std::string> Status;
  window::Window Messages;
  window::Window DLQ;
  window::Window Errors;
  EventCounters Events;
};

class WorkerReport {
 public:
  virtual ~WorkerReport() = default;
  virtual hx::Result<std::shared_ptr<ReportingWorker>> WithNewWorker(
      std::stop_token stop, const std::string& id, const std::string& group,
      const std::string& group_type) = 0;
  virtual hx::Status RemoveWorker(const std::shared_ptr<ReportingWorker>& worker) = 0;
};

class MemoryReport : public WorkerReport {
 public:
  explicit MemoryReport(std::chrono::nanoseconds window = std::chrono::minutes(30))
      : window_(window) {}
  hx::Result<std::shared_ptr<ReportingWorker>> WithNewWorker(std::stop_token,
                                                             const std::string& id,
                                                             const std::string& group,
                                                             const std::string&) override {
    std::lock_guard lock(mu_);
    auto w = std::make_shared<ReportingWorker>(id, group, window_);
    workers_[id] = w;
    return w;
  }
  hx::Status RemoveWorker(const std::shared_ptr<ReportingWorker>& worker) override {
    std::lock_guard lock(mu_);
    if (workers_.erase(worker->Identifier) == 0)
      return hx::Fail(hx::kNotFound, "worker not found: " + worker->Identifier);
    return {};
  }
  std::map<std::string, std::shared_ptr<ReportingWorker>> Workers() const {
    std::lock_guard lock(mu_);
    return workers_;
  }

 private:
  const std::chrono::nanoseconds window_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ReportingWorker>> workers_;
};

}  // namespace hx::orchestrator::consumer
