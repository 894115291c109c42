// orchestrator/management/plugins/telemetry/telemetry.h: the orchestrator's own metrics and
// their Prometheus endpoint.
//
// Telemetry keeps five instruments in a registry of its own (nothing of the process or the
// runtime) and serves them on GET /metrics in the Prometheus text exposition format, with the
// namespace "async":
//
//   async_messaging_process_duration_seconds  histogram   {tenant}      0.1 .. 5 s buckets
//   async_messaging_consumed_messages_total   counter     {tenant}
//   async_messaging_process_failures_total    counter     {tenant, topic, category}
//   async_messaging_workers_active            gauge       {tenant, group}
//   async_messaging_process_inflight          gauge       {tenant}
//
// A series appears once it is first recorded. target_info carries the resource: service.name
// (when given), service.version (when given) and host.name.
//
// Thread-safety: the recorder and the route may be used from any thread.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orchestrator/management/web.h"
#include "orchestrator/messaging/messaging.h"

namespace hx::orchestrator::management::telemetry {

inline constexpr std::array<double, 6> kDurationBuckets{0.1, 0.25, 0.5, 1, 2.5, 5};

class Recorder : public orchestrator::messaging::MetricsRecorder {
 public:
  void WorkerStarted(const std::string& tenant, const std::string& group) override;
  void WorkerStopped(const std::string& tenant, const std::string& group) override;
  void MessageReceived(const std::string& tenant) override;
  void MessageProcessingStarted(const std::string& tenant) override;
  void MessageProcessingEnded(const std::string& tenant) override;
  void MessageProcessed(const std::string& tenant, std::chrono::nanoseconds duration) override;
  void MessageFailed(const std::string& tenant, const std::string& topic,
                     const std::string& category) override;

  // The metrics in the text exposition format (without the resource).
  std::string Expose() const;

 private:
  using Labels = std::vector<std::pair<std::string, std::string>>;
  struct Histogram {
    std::array<std::uint64_t, kDurationBuckets.size()> buckets{};
    std::uint64_t count = 0;
    double sum = 0;
  };
  mutable std::mutex mu_;
  std::map<Labels, Histogram> duration_;
  std::map<Labels, std::int64_t> consumed_, failures_, workers_, inflight_;
};

class Telemetry : public WebPlugin {
 public:
  std::shared_ptr<orchestrator::messaging::MetricsRecorder> GetRecorder() const { return recorder_; }
  // Adds GET /metrics at the root.
  hx::Status Register(Router& router) override;
  // The whole scrape: the resource and the instruments.
  std::string Expose() const;
  // Recording stops mattering after this; the route keeps answering.
  hx::Status Shutdown();

 private:
  friend hx::Result<std::shared_ptr<Telemetry>> NewTelemetry(const std::string&,
                                                             const std::string&);
  Telemetry() = default;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::vector<std::pair<std::string, std::string>> resource_;
};

// Fails with "get hostname: <cause>" when the host name cannot be read.
hx::Result<std::shared_ptr<Telemetry>> NewTelemetry(const std::string& service_name,
                                                    const std::string& service_version);

// A recorder that does nothing, for when telemetry is off.
class NoopRecorder : public orchestrator::messaging::MetricsRecorder {
 public:
  void WorkerStarted(const std::string&, const std::string&) override {}
  void WorkerStopped(const std::string&, const std::string&) override {}
  void MessageReceived(const std::string&) override {}
  void MessageProcessingStarted(const std::string&) override {}
  void MessageProcessingEnded(const std::string&) override {}
  void MessageProcessed(const std::string&, std::chrono::nanoseconds) override {}
  void MessageFailed(const std::string&, const std::string&, const std::string&) override {}
};

}  // namespace hx::orchestrator::management::telemetry
