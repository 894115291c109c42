// orchestrator/report/report.h: the in-memory report of the message-processing workers.
//
// DefaultReport keeps one record per worker (key: group id, ":", worker id) and one record per
// group. A removed worker's record stays known, so that a processor coming back under the same
// key revives it: one more restart, same counts and start time, and its window processing
// started again. It is the WorkerReport the message processors use and the source of the
// dashboard's figures.
//
// Thread-safety: every member may be used from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "orchestrator/actor/workers/consumer/report.h"
#include "orchestrator/report/metrics/group/group.h"
#include "orchestrator/report/metrics/worker/worker.h"

namespace hx::orchestrator::report {

class Report : public consumer::WorkerReport {
 public:
  virtual hx::Status AddWorker(const std::shared_ptr<worker::Consumer>& w) = 0;
  virtual std::map<std::string, std::shared_ptr<group::Group>> Groups() const = 0;
  virtual std::int64_t TotalWorkers() const = 0;
  virtual std::uint64_t TotalErrors() const = 0;
};

class DefaultReport : public Report {
 public:
  using GroupMaker = std::function<hx::Result<std::shared_ptr<group::Group>>(
      const std::string&, const std::string&, std::chrono::nanoseconds)>;

  DefaultReport(std::chrono::nanoseconds window_size, std::chrono::nanoseconds refresh_interval,
                GroupMaker make_group = group::NewGroup);

  hx::Result<std::shared_ptr<consumer::ReportingWorker>> WithNewWorker(
      std::stop_token stop, const std::string& id, const std::string& group_id,
      const std::string& group_type) override;
  hx::Status RemoveWorker(const std::shared_ptr<consumer::ReportingWorker>& w) override;
  hx::Status AddWorker(const std::shared_ptr<worker::Consumer>& w) override;
  std::map<std::string, std::shared_ptr<group::Group>> Groups() const override;
  std::int64_t TotalWorkers() const override;
  std::uint64_t TotalErrors() const override;

  // The record kept under group id ":" worker id, if any.
  std::shared_ptr<worker::Consumer> Find(const std::string& group_id, const std::string& id) const;

  const std::chrono::steady_clock::time_point StartedAt;

 private:
  const std::chrono::nanoseconds window_size_;
  const std::chrono::nanoseconds refresh_interval_;
  const GroupMaker make_group_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<group::Group>> groups_;       // guarded by mu_
  std::map<std::string, std::shared_ptr<worker::Consumer>> workers_;  // guarded by mu_
};

std::string WorkerKey(const std::string& group_id, const std::string& id);

}  // namespace hx::orchestrator::report
