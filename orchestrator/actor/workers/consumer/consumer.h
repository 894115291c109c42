// orchestrator/actor/workers/consumer/consumer.h: the consumer actor and its message processors.
//
// A Consumer does the work of one worker group (or one tenant of a group): it owns one message
// source and N processors, each with its own PHP worker (a TCPManager), taking one delivery at a
// time and settling it. The actor initialises on Started (options, processors), resizes on
// SetProcessors, answers Ping, stops everything on Stopped, and aborts on UnexpectedError (sent
// by a processor when every processor has failed), after which the runtime rebuilds it from its
// producer. Every Consumer a producer makes shares the producer's id, so a rebuilt consumer logs
// the same consumer-id and its processors keep their identifiers ("<id>:<index>").
//
// Thread-safety: the actor's handler runs on the actor runtime, one message at a time; the
// processors' own threads share only the atomics and the thread-safe report, recorder, source
// and scheduler.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orchestrator/actor/engine.h"
#include "orchestrator/actor/workers/consumer/report.h"
#include "orchestrator/actor/workers/consumer/tcp_manager.h"
#include "orchestrator/logger/logger.h"
#include "orchestrator/messaging/messaging.h"
#include "orchestrator/utils/chan.h"

namespace hx::orchestrator::consumer {

struct PHPOptions {
  std::string Bin{};
  std::string ServerSrc{};
  std::chrono::nanoseconds Timeout{std::chrono::hours(1)};
  std::string MaxMessages{};
  std::string MemoryLimitMB{};
  std::string BreathTime{};
  std::string BreathAfter{};
};

struct Options {
  std::string GroupIdentifier;
  std::string GroupType;
  std::int64_t Amount = 1;
  std::shared_ptr<messaging::MessageScheduler> Scheduler;
  PHPOptions PHP;
};

// The waits of the processors; the defaults are the production values.
struct Timings {
  std::chrono::nanoseconds manager_start_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds manager_restart_backoff = std::chrono::seconds(1);
  std::chrono::nanoseconds max_backoff = std::chrono::seconds(30);
  std::chrono::nanoseconds failed_pause = std::chrono::seconds(30);
  std::chrono::nanoseconds fetch_retry = std::chrono::seconds(1);
  int restart_attempts = 5;
};

class Consumer;
class Processor;
using Option = std::function<hx::Status(Consumer&)>;
using ManagerProvider = std::function<hx::Result<std::shared_ptr<TCPManager>>(log::Logger)>;

// The metrics recorder that records nothing.
class NoopRecorder : public messaging::MetricsRecorder {
 public:
  void MessageFailed(const std::string&, const std::string&, const std::string&) override {}
  void MessageProcessed(const std::string&, std::chrono::nanoseconds) override {}
  void MessageProcessingEnded(const std::string&) override {}
  void MessageProcessingStarted(const std::string&) override {}
  void MessageReceived(const std::string&) override {}
  void WorkerStarted(const std::string&, const std::string&) override {}
  void WorkerStopped(const std::string&, const std::string&) override {}
};

// Options, applied in order when the actor receives Started.
// The message source; `tenant` is the tenant of its deliveries (empty for several tenants).
// Fails with "consumer already set" when a source is set already. `make` gets the consumer's
// logger.
Option WithSource(std::function<hx::Result<std::shared_ptr<messaging::MessageConsumer>>(log::Logger)> make,
                  std::string tenant);
Option WithReport(std::shared_ptr<WorkerReport> report);
Option WithName(std::string name);
Option WithIdleShutdown(std::chrono::nanoseconds after);
Option WithTelemetry(std::shared_ptr<messaging::MetricsRecorder> recorder);  // null: no change
Option WithManagerProvider(ManagerProvider provider);
Option WithTimings(Timings timings);

// The producer of a consumer actor; draws the consumer id once.
actor::Producer NewConsumer(log::Logger logger, Options options, std::vector<Option> opts);

// The PHP worker's argument list (after the program).
std::vector<std::string> WorkerArguments(const PHPOptions& php, int port);

class Consumer : public actor::Actor {
 public:
  Consumer(std::string id, log::Logger logger, Options options, std::vector<Option> opts);
  ~Consumer() override;
  hx::Status Receive(actor::Context& ctx) override;

  // Read by tests and by the processors.
  const std::string& Id() const { return id_; }
  std::size_t ProcessorCount() const { return processors_.size(); }
  const std::vector<std::unique_ptr<Processor>>& Processors() const { return processors_; }
  std::int64_t Amount() const { return amount_; }

 private:
  friend class Processor;
  friend Option WithSource(std::function<hx::Result<std::shared_ptr<messaging::MessageConsumer>>(log::Logger)>,
                           std::string);
  friend Option WithReport(std::shared_ptr<WorkerReport>);
  friend Option WithName(std::string);
  friend Option WithIdleShutdown(std::chrono::nanoseconds);
  friend Option WithTelemetry(std::shared_ptr<messaging::MetricsRecorder>);
  friend Option WithManagerProvider(ManagerProvider);
  friend Option WithTimings(Timings);

  hx::Status Init();
  hx::Status FailInit(hx::Error err);
  hx::Result<std::unique_ptr<Processor>> NewProcessor(int index);
  void SetProcessorsTo(std::uint16_t n);
  void StopAll();
  void StopProcessors(std::vector<std::unique_ptr<Processor>> procs);
  hx::Result<std::shared_ptr<TCPManager>> DefaultManagerProvider(log::Logger logger);
  std::string WorkerTenant() const { return tenant_.empty() ? "shared" : tenant_; }

  const std::string id_;
  std::string name_;
  std::string tenant_;
  std::shared_ptr<messaging::MessageScheduler> scheduler_;
  std::shared_ptr<messaging::MessageConsumer> consumer_;
  std::shared_ptr<WorkerReport> report_;
  std::shared_ptr<messaging::MetricsRecorder> telemetry_;
  std::chrono::nanoseconds message_timeout_;
  std::int64_t amount_;
  std::vector<std::unique_ptr<Processor>> processors_;
  ManagerProvider manager_provider_;
  Timings timings_;
  std::chrono::nanoseconds idle_shutdown_after_{0};
  Options config_;
  std::vector<Option> opts_;
  CancelScope ctx_;
  log::Logger logger_;
  std::atomic<int> fetching_{0};
  std::atomic<int> failed_{0};
  std::atomic<int> pool_size_{0};
  std::atomic<bool> stopped_{false};
  actor::Engine* engine_ = nullptr;
  actor::Pid self_;
};

enum class ProcessorStatus : std::uint32_t { kStarting = 0, kIdle = 1, kActive = 2, kStopping = 3, kFailed = 4 };
std::string StatusName(std::uint32_t status);

class Processor {
 public:
  Processor(Consumer* owner, int index);
  ~Processor();
  hx::Status Start(actor::Engine* engine, actor::Pid consumer);
  void Stop();
  void Deregister();
  std::shared_ptr<TCPManager> GetManager();
  std::uint32_t Status() const { return status_.load(); }
  const std::string& Id() const { return id_; }
  const std::shared_ptr<ReportingWorker>& Reporter() const { return reporter_; }

 private:
  friend class Consumer;
  void SetStatus(ProcessorStatus s);
  bool CompareAndSet(ProcessorStatus from, ProcessorStatus to);
  void OnManagerReady();
  void Run();
  hx::Result<messaging::Delivery> Fetch();
  hx::Status HandleMessage(const messaging::Delivery& d);
  void HandleMessageFailure(const messaging::Delivery& d, const log::LazyLogger& logger,
                            const std::string& reason, const std::string& details);
  void AckStep(const messaging::Delivery& d, const log::LazyLogger& logger,
               const std::string& label, const std::string& topic);
  hx::Status StartManager();
  hx::Status RestartManager();
  bool RecoverManager();  // true: recovered
  bool MarkFailed();      // true: every processor has failed
  void MarkHealthy();
  void PauseIdle();
  void ArmIdle();  // starts the idle clock unless a delivery is in hand
  void ResumeIdle();
  void MonitorIdle();

  Consumer* owner_;
  const int index_;
  const std::string id_;
  log::Logger logger_;
  CancelScope ctx_;
  std::mutex manager_mu_;
  std::shared_ptr<TCPManager> manager_;  // guarded by manager_mu_
  std::shared_ptr<ReportingWorker> reporter_;
  std::atomic<std::uint32_t> status_{0};
  bool worker_counted_ = false;
  actor::Engine* engine_ = nullptr;
  actor::Pid consumer_pid_;

  // Idle shutdown: the timer is a deadline watched by the idle monitor thread.
  std::mutex idle_mu_;
  std::condition_variable idle_cv_;
  std::optional<std::chrono::steady_clock::time_point> idle_deadline_;  // guarded by idle_mu_
  bool handling_ = false;                                               // guarded by idle_mu_
  bool idle_enabled_ = false;

  std::thread run_thread_;
  std::thread idle_thread_;
  std::atomic<bool> started_{false};
};

}  // namespace hx::orchestrator::consumer
