#include "orchestrator/actor/workers/consumer/consumer.h"

#include <algorithm>

#include "orchestrator/actor/messages.h"
#include "orchestrator/utils/uuid.h"

namespace hx::orchestrator::consumer {

using log::A;

// --- options ---

Option WithSource(
    std::function<hx::Result<std::shared_ptr<messaging::MessageConsumer>>(log::Logger)> make,
    std::string tenant) {
  return [make = std::move(make), tenant = std::move(tenant)](Consumer& c) -> hx::Status {
    if (c.consumer_) return hx::Fail("consumer already set");
    auto source = make(c.logger_);
    if (!source) return std::unexpected(source.error());
    c.consumer_ = std::move(*source);
    c.tenant_ = tenant;
    return {};
  };
}

Option WithReport(std::shared_ptr<WorkerReport> report) {
  return [report](Consumer& c) -> hx::Status {
    c.report_ = report;
    return {};
  };
}

Option WithName(std::string name) {
  return [name](Consumer& c) -> hx::Status {
    c.name_ = name;
    return {};
  };
}

Option WithIdleShutdown(std::chrono::nanoseconds after) {
  return [after](Consumer& c) -> hx::Status {
    c.idle_shutdown_after_ = after;
    return {};
  };
}

Option WithTelemetry(std::shared_ptr<messaging::MetricsRecorder> recorder) {
  return [recorder](Consumer& c) -> hx::Status {
    if (recorder) c.telemetry_ = recorder;
    return {};
  };
}

Option WithManagerProvider(ManagerProvider provider) {
  return [provider](Consumer& c) -> hx::Status {
    c.manager_provider_ = provider;
    return {};
  };
}

Option WithTimings(Timings timings) {
  return [timings](Consumer& c) -> hx::Status {
    c.timings_ = timings;
    return {};
  };
}

std::vector<std::string> WorkerArguments(const PHPOptions& php, int port) {
  return {php.ServerSrc,   "--port",          std::to_string(port), "--memory_limit",
          php.MemoryLimitMB, "--max_messages", php.MaxMessages,      "--worker_breath_time",
          php.BreathTime,  "--worker_breath_after", php.BreathAfter};
}

actor::Producer NewConsumer(log::Logger logger, Options options, std::vector<Option> opts) {
  const std::string id = NewUuid();
  return [id, logger, options, opts] {
    return std::make_unique<Consumer>(id, logger, options, opts);
  };
}

// --- consumer ---

Consumer::Consumer(std::string id, log::Logger logger, Options options, std::vector<Option> opts)
    : id_(std::move(id)),
      scheduler_(options.Scheduler),
      telemetry_(std::make_shared<NoopRecorder>()),
      message_timeout_(options.PHP.Timeout),
      amount_(options.Amount),
      config_(std::move(options)),
      opts_(std::move(opts)),
      logger_(logger.With({A("consumer-id", id_)})) {}

Consumer::~Consumer() {
  // The runtime always delivers Stopped first; this covers instances that never started.
  if (!stopped_.load()) StopAll();
}

hx::Result<std::shared_ptr<TCPManager>> Consumer::DefaultManagerProvider(log::Logger logger) {
  logger.Info("Creating new TCP Manager");
  auto port = FindAvailablePort();
  if (!port) return std::unexpected(port.error());
  logger.Info("Selected TCP server port", {A("port", *port)});
  auto cmd = workers::NewCommand(config_.PHP.Bin, WorkerArguments(config_.PHP, *port));
  return std::make_shared<TCPManager>(*port, 1, std::move(cmd), logger);
}

hx::Status Consumer::FailInit(hx::Error err) {
  for (auto& p : processors_) {
    if (auto m = p->GetManager()) m->Stop(false);
    p->Deregister();
  }
  processors_.clear();
  if (consumer_) consumer_->Close();
  return std::unexpected(std::move(err));
}

hx::Status Consumer::Init() {
  for (auto& opt : opts_)
    if (auto s = opt(*this); !s) return FailInit(s.error());
  auto& php = config_.PHP;
  if (php.MemoryLimitMB.empty()) php.MemoryLimitMB = "512";
  if (php.MaxMessages.empty()) php.MaxMessages = "1000";
  if (php.BreathTime.empty()) php.BreathTime = "1";
  if (php.BreathAfter.empty()) php.BreathAfter = "200";
  if (!manager_provider_)
    manager_provider_ = [this](log::Logger l) { return DefaultManagerProvider(std::move(l)); };
  if (amount_ <= 0) amount_ = 1;
  if (amount_ > 32)
    logger_.Warn("High worker amount configured, every unit runs its own PHP worker process",
                 {A("amount", amount_)});
  if (!report_) return FailInit(hx::Error("report not set"));
  if (processors_.empty()) {
    logger_.Info("Building message processors", {A("amount", amount_)});
    for (std::int64_t i = 0; i < amount_; ++i) {
      auto p = NewProcessor(static_cast<int>(i));
      if (!p) return FailInit(p.error());
      processors_.push_back(std::move(*p));
    }
    pool_size_ = static_cast<int>(processors_.size());
  }
  return {};
}

hx::Result<std::unique_ptr<Processor>> Consumer::NewProcessor(int index) {
  auto p = std::make_unique<Processor>(this, index);
  auto manager = manager_provider_(p->logger_);
  if (!manager) return std::unexpected(manager.error());
  p->manager_ = std::move(*manager);
  auto reporter = report_->WithNewWorker(ctx_.Token(), p->id_, config_.GroupIdentifier,
                                         "consumer-group");
  if (!reporter) return std::unexpected(reporter.error());
  p->reporter_ = std::move(*reporter);
  p->reporter_->Name.Set(name_);
  p->reporter_->Status.Set("Starting");
  if (idle_shutdown_after_.count() != 0) {
    p->logger_.Info("Setting up IdleTimeout and monitoring for TCP Server",
                    {A("timeout", idle_shutdown_after_)});
    p->idle_enabled_ = true;
    p->idle_deadline_ = std::chrono::steady_clock::now() + std::chrono::hours(1);
  }
  return p;
}

hx::Status Consumer::Receive(actor::Context& ctx) {
  if (ctx.As<actor::Started>()) {
    engine_ = &ctx.GetEngine();
    self_ = ctx.Self();
    if (auto s = Init(); !s) {
      logger_.Error("Consumer initialization failed", {A("error", s.error())});
      return s;
    }
    for (auto& p : processors_)
      if (auto s = p->Start(engine_, self_); !s) return s;
    return {};
  }
  if (ctx.As<actor::Stopped>()) {
    StopAll();
    return {};
  }
  if (ctx.As<actor::Ping>()) {
    HX_LOG_DEBUG(logger_, "received ping request");
    ctx.Respond(actor::Pong{});
    return {};
  }
  if (auto* m = ctx.As<actor::SetProcessors>()) {
    SetProcessorsTo(m->Amount);
    return {};
  }
  if (auto* m = ctx.As<actor::UnexpectedError>()) {
    logger_.Error("Unexpected error occurred", {A("error", m->Error)});
    return hx::Fail(m->Error);
  }
  return {};
}

void Consumer::SetProcessorsTo(std::uint16_t n) {
  if (ctx_.Canceled()) return;
  const std::size_t current = processors_.size();
  if (n == 0) {
    logger_.Warn("Ignoring request to leave the consumer without processors",
                 {A("requested", static_cast<int>(n))});
    return;
  }
  if (n == current) return;
  logger_.Info("Resizing message processors",
               {A("from", static_cast<std::uint64_t>(current)), A("to", static_cast<int>(n))});
  if (n > current) {
    for (std::size_t i = current; i < n; ++i) {
      auto p = NewProcessor(static_cast<int>(i));
      if (!p) {
        logger_.Error("Failed to add a message processor",
                      {A("processor", static_cast<std::uint64_t>(i)), A("error", p.error())});
        return;
      }
      processors_.push_back(std::move(*p));
      pool_size_ = static_cast<int>(processors_.size());
      if (auto s = processors_.back()->Start(engine_, self_); !s) {
        logger_.Error("Failed to start a new message processor",
                      {A("processor", static_cast<std::uint64_t>(i)), A("error", s.error())});
        return;
      }
    }
    amount_ = n;
    return;
  }
  std::vector<std::unique_ptr<Processor>> removed;
  for (std::size_t i = n; i < current; ++i) removed.push_back(std::move(processors_[i]));
  processors_.resize(n);
  amount_ = n;
  pool_size_ = n;
  StopProcessors(std::move(removed));
}

void Consumer::StopProcessors(std::vector<std::unique_ptr<Processor>> procs) {
  std::vector<std::thread> stoppers;
  for (auto& p : procs) stoppers.emplace_back([proc = p.get()] { proc->Stop(); });
  for (auto& t : stoppers) t.join();
}

void Consumer::StopAll() {
  if (stopped_.exchange(true)) return;
  logger_.Info("Consumer actor stopping");
  ctx_.Cancel();
  StopProcessors(std::move(processors_));
  processors_.clear();
  while (fetching_.load() != 0) std::this_thread::yield();
  if (consumer_) consumer_->Close();
  logger_.Info("Consumer actor fully stopped");
}

// --- processor ---

std::string StatusName(std::uint32_t status) {
  switch (status) {
    case 0: return "Starting";
    case 1: return "Idle";
    case 2: return "Active";
    case 3: return "Stopping";
    case 4: return "Failed";
  }
  return "Unknown Status";
}

Processor::Processor(Consumer* owner, int index)
    : owner_(owner),
      index_(index),
      id_(owner->id_ + ":" + std::to_string(index)),
      logger_(owner->logger_.With({A("processor", index)})),
      ctx_(owner->ctx_.Token()) {}

Processor::~Processor() {
  ctx_.Cancel();
  for (auto* t : {&run_thread_, &idle_thread_})
    if (t->joinable()) t->join();
}

std::shared_ptr<TCPManager> Processor::GetManager() {
  std::lock_guard lock(manager_mu_);
  return manager_;
}

void Processor::SetStatus(ProcessorStatus s) {
  status_.store(static_cast<std::uint32_t>(s));
  if (reporter_) reporter_->Status.Set(StatusName(status_.load()));
}

bool Processor::CompareAndSet(ProcessorStatus from, ProcessorStatus to) {
  auto expected = static_cast<std::uint32_t>(from);
  if (!status_.compare_exchange_strong(expected, static_cast<std::uint32_t>(to))) return false;
  if (reporter_) reporter_->Status.Set(StatusName(status_.load()));
  return true;
}

hx::Status Processor::Start(actor::Engine* engine, actor::Pid consumer) {
  engine_ = engine;
  consumer_pid_ = std::move(consumer);
  owner_->telemetry_->WorkerStarted(owner_->WorkerTenant(), owner_->config_.GroupIdentifier);
  worker_counted_ = true;
  logger_.Info("started, spawning TCP Client");
  if (auto s = GetManager()->Start([this] { OnManagerReady(); }); !s) return s;
  started_ = true;
  run_thread_ = std::thread([this] { Run(); });
  if (idle_enabled_) idle_thread_ = std::thread([this] { MonitorIdle(); });
  return {};
}

void Processor::OnManagerReady() {
  if (CompareAndSet(ProcessorStatus::kStarting, ProcessorStatus::kActive)) {
    logger_.Info("Worker status changed to RUNNING: TCP Manager is ready");
    ArmIdle();
    return;
  }
  HX_LOG_DEBUG(logger_, "Ignoring TCP Manager readiness, processor is no longer starting",
                {A("status", StatusName(status_.load()))});
}

hx::Result<messaging::Delivery> Processor::Fetch() {
  const auto stop = ctx_.Token();
  owner_->fetching_.fetch_add(1);
  struct Done {
    std::atomic<int>& n;
    ~Done() { n.fetch_sub(1); }
  } done{owner_->fetching_};
  HX_LOG_DEBUG(logger_, "Waiting for message consumption for channel feeding");
  auto d = owner_->consumer_->Consume(stop);
  if (!d) {
    const bool ordinary =
        hx::is(d.error(), hx::kCanceled) || hx::is(d.error(), messaging::kStopSignal);
    if (!ordinary) reporter_->Errors.Add();
    logger_.Log(ordinary ? log::Level::kInfo : log::Level::kError, "Stopping message consumption",
                {A("reason", d.error().message())});
    return d;
  }
  if (logger_.Enabled(log::Level::kDebug))
    HX_LOG_DEBUG(logger_, "Message received", {A("message-id", (*d)->Id()), A("trace", (*d)->Trace())});
  if (stop.stop_requested()) {
    (void)(*d)->Nack();  // fetched as the processor stopped: delivered again
    return hx::Fail(hx::kCanceled, "context canceled");
  }
  return d;
}

void Processor::Run() {
  const auto stop = ctx_.Token();
  logger_.Info("Starting message consumer");
  const auto started_at = std::chrono::steady_clock::now();
  for (;;) {
    HX_LOG_DEBUG(logger_, "Waiting for TCP Server handler availability");
    auto manager = GetManager();
    int token;
    // The first worker must become ready within the start time-out like any replacement.
    Deadline deadline;
    if (status_.load() == static_cast<std::uint32_t>(ProcessorStatus::kStarting))
      deadline = started_at + owner_->timings_.manager_start_timeout;
    auto st = manager->Available().Recv(token, {stop}, deadline);
    if (st == ChanStatus::kStopped) return;
    if (st == ChanStatus::kTimeout) {
      if (status_.load() != static_cast<std::uint32_t>(ProcessorStatus::kStarting)) continue;
      logger_.Warn("timed out waiting for TCP Server availability");
      manager->Stop(false);
      continue;
    }
    if (st == ChanStatus::kClosed) {
      if (stop.stop_requested()) return;
      if (!RecoverManager()) return;
    }
    HX_LOG_DEBUG(logger_, "Available TCP Handler spot received");
    // The fetch runs on this thread: Consume itself ends when the processor is stopped.
    auto fetched = Fetch();
    messaging::Delivery d = fetched ? *fetched : nullptr;
    if (!d) {
      if (stop.stop_requested()) {
        logger_.Info("Stopping message consumer due to context");
        return;
      }
      GetManager()->Unlock();
      if (SleepFor(owner_->timings_.fetch_retry, {stop})) {
        logger_.Info("Stopping message consumer due to context");
        return;
      }
      continue;
    }
    if (CompareAndSet(ProcessorStatus::kIdle, ProcessorStatus::kActive)) {
      logger_.Info("Worker status changed to RUNNING: idle worker received a new message");
      if (auto s = RestartManager(); !s) {
        if (stop.stop_requested()) {
          (void)d->Nack();
          return;
        }
        logger_.Warn("Failed to restart TCP Server in awakening scenario", {A("error", s.error())});
        (void)d->Nack();
        continue;
      }
    }
    HX_LOG_DEBUG(logger_, "New message detected", {A("topic", d->Topic())});
    reporter_->Events.Add(d->Topic());
    PauseIdle();
    if (auto s = HandleMessage(d); !s) logger_.Warn("failed to handle message", {A("error", s.error())});
    ResumeIdle();
  }
}

namespace {

struct Classified {
  bool dlq;
  std::string reason;
  std::string details;
  std::string category;
};

Classified ClassifyHandleResult(const hx::Result<bool>& r) {
  if (!r) {
    const auto& e = r.error();
    if (hx::is(e, kHandlingTimeout)) return {true, "timeout", e.message(), "timeout"};
    if (hx::is(e, kConnectionLost)) return {true, "worker-crashed", e.message(), "others"};
    if (hx::is(e, kMarshalFailed)) return {true, "encode-failed", e.message(), "others"};
    return {false, "", "", "others"};
  }
  return {true, "php-failure", "worker reported message handling failure", "php"};
}

}  // namespace

hx::Status Processor::HandleMessage(const messaging::Delivery& d) {
  HX_LOG_DEBUG(logger_, "Handling message received");
  const log::LazyLogger logger(logger_, [&d](const log::Logger& base) {
    return base.With({A("message-id", d->Id()), A("trace", d->Trace())});
  });
  const std::string label = d->Tenant().empty() ? "unknown" : d->Tenant();
  const std::string topic = d->Topic();
  auto& rec = *owner_->telemetry_;
  reporter_->Messages.Add();
  rec.MessageReceived(label);
  rec.MessageProcessingStarted(label);
  struct Ended {
    messaging::MetricsRecorder& rec;
    const std::string& label;
    ~Ended() { rec.MessageProcessingEnded(label); }
  } ended{rec, label};

  auto not_before = d->NotBefore();
  // Compared in seconds: a time past the clock's range (after the year 2262) would overflow in
  // its conversion to the clock's ticks and could read as past; it is due at the range's end.
  using std::chrono::seconds;
  using std::chrono::system_clock;
  constexpr std::int64_t kLastSecond =
      std::chrono::duration_cast<seconds>(system_clock::time_point::max().time_since_epoch()).count();
  const std::int64_t now_seconds =
      std::chrono::duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  if (not_before && *not_before > now_seconds) {
    const auto due = system_clock::time_point(seconds(std::min(*not_before, kLastSecond)));
    struct GiveBack {
      Processor* p;
      ~GiveBack() { p->GetManager()->Unlock(); }
    } give_back{this};
    HX_LOG_DEBUG(logger, "Scheduling message", {A("not-before", *not_before)});
    messaging::ScheduledMessage m{d->Queue(), d->Tenant(), d->Id(), d->Trace(), topic, d->Data()};
    auto s = owner_->scheduler_ ? owner_->scheduler_->Schedule(m, due)
                                : hx::Fail(hx::kUnavailable, "no scheduler");
    if (!s) {
      logger.Warn("Failed to schedule message", {A("error", s.error())});
      rec.MessageFailed(label, topic, "others");
      if (hx::is(s.error(), messaging::kScheduleEncode)) {
        HandleMessageFailure(d, logger, "schedule-encode-failed", s.error().message());
        return {};
      }
      (void)d->Nack();
      return s;
    }
    HX_LOG_DEBUG(logger, "Message scheduled, acknowledging message");
    AckStep(d, logger, label, topic);
    return {};
  }

  const auto start = std::chrono::steady_clock::now();
  NewMessageReceived msg{d->Id(), topic, d->Data().value_or(""), d->Trace()};
  auto result = GetManager()->Handle(msg, owner_->message_timeout_);
  rec.MessageProcessed(label, std::chrono::steady_clock::now() - start);
  if (!result || !*result) {
    auto c = ClassifyHandleResult(result);
    rec.MessageFailed(label, topic, c.category);
    if (c.dlq) {
      HandleMessageFailure(d, logger, c.reason, c.details);
      return {};
    }
    (void)d->Nack();
    return std::unexpected(result.error());
  }
  HX_LOG_DEBUG(logger, "Messaging handling successful, acknowledging message");
  AckStep(d, logger, label, topic);
  return {};
}

void Processor::AckStep(const messaging::Delivery& d, const log::LazyLogger& logger,
                        const std::string& label, const std::string& topic) {
  if (auto s = d->Ack(); !s) {
    reporter_->Errors.Add();
    owner_->telemetry_->MessageFailed(label, topic, "others");
    logger.Error("Failed to ack message", {A("topic", topic), A("error", s.error())});
  }
}

void Processor::HandleMessageFailure(const messaging::Delivery& d, const log::LazyLogger& base,
                                     const std::string& reason, const std::string& details) {
  const log::Logger logger = base.With({A("dlq-reason", reason)});
  logger.Info("Message processing failed");
  if (!d->HasDLQ()) {
    if (auto s = d->Nack(); !s) {
      reporter_->Errors.Add();
      logger.Error("Failed to nack failed message", {A("error", s.error())});
    }
    return;
  }
  if (auto s = d->SendToDLQ({reason, details}); !s) {
    reporter_->Errors.Add();
    logger.Error("Failed to send message to DLQ", {A("error", s.error())});
    // Not dead-lettered: release it, so that it is delivered again rather than held for ever.
    if (auto n = d->Nack(); !n) logger.Error("Failed to nack failed message", {A("error", n.error())});
    return;
  }
  reporter_->DLQ.Add();
  if (auto s = d->Ack(); !s) {
    reporter_->Errors.Add();
    logger.Error("Failed to ack failed message", {A("error", s.error())});
  }
}

hx::Status Processor::StartManager() {
  auto limit = owner_->timings_.manager_start_timeout;
  if (limit.count() <= 0) limit = std::chrono::seconds(30);
  auto fresh = owner_->manager_provider_(logger_);
  if (!fresh) return std::unexpected(fresh.error());
  auto manager = *fresh;
  if (auto s = manager->Start(nullptr); !s) return s;
  int token;
  const auto stop = ctx_.Token();
  switch (manager->Available().Recv(token, {stop}, std::chrono::steady_clock::now() + limit)) {
    case ChanStatus::kTimeout:
      manager->Stop(false);
      return hx::Fail(hx::kTimeout, "timed out waiting for TCP Server availability");
    case ChanStatus::kClosed:
      manager->Stop(false);
      return hx::Fail(hx::kUnavailable, "TCP Server stopped before becoming available");
    case ChanStatus::kStopped:
      manager->Stop(false);
      return hx::Fail(hx::kCanceled, "context canceled");
    case ChanStatus::kOk:
      break;
  }
  std::lock_guard lock(manager_mu_);
  if (stop.stop_requested()) {
    manager->Stop(false);
    return hx::Fail(hx::kCanceled, "context canceled");
  }
  manager_ = manager;
  return {};
}

hx::Status Processor::RestartManager() {
  auto backoff = owner_->timings_.manager_restart_backoff;
  if (backoff.count() <= 0) backoff = std::chrono::seconds(1);
  const auto stop = ctx_.Token();
  for (int attempt = 1;; ++attempt) {
    auto s = StartManager();
    if (s) return {};
    if (stop.stop_requested() || attempt >= owner_->timings_.restart_attempts) return s;
    logger_.Warn("TCP Server restart failed, backing off",
                 {A("attempt", attempt), A("backoff", backoff), A("error", s.error())});
    if (SleepFor(backoff, {stop})) return s;
    backoff = std::min(backoff * 2, owner_->timings_.max_backoff);
  }
}

bool Processor::RecoverManager() {
  const auto stop = ctx_.Token();
  for (;;) {
    auto s = RestartManager();
    if (s) {
      MarkHealthy();
      return true;
    }
    if (stop.stop_requested()) return false;
    logger_.Error("PHP worker could not be restarted, pausing before trying again",
                  {A("error", s.error()), A("delay", owner_->timings_.failed_pause)});
    reporter_->Errors.Add();
    if (MarkFailed()) {
      logger_.Error("every processor of this consumer is down, escalating to the supervisor");
      if (engine_) engine_->Send(consumer_pid_, actor::UnexpectedError{s.error()});
      return false;
    }
    if (SleepFor(owner_->timings_.failed_pause, {stop})) return false;
  }
}

bool Processor::MarkFailed() {
  const auto old = status_.exchange(static_cast<std::uint32_t>(ProcessorStatus::kFailed));
  if (old == static_cast<std::uint32_t>(ProcessorStatus::kFailed)) return false;
  reporter_->Status.Set("Failed");
  const int failed = owner_->failed_.fetch_add(1) + 1;
  return failed >= owner_->pool_size_.load();
}

void Processor::MarkHealthy() {
  // A first worker that never became ready counts as recovered too once a replacement is.
  // Either way the replacement is ready (it gave its token), so the idle clock starts now: the
  // readiness of a first worker that never became ready never comes to arm it.
  if (CompareAndSet(ProcessorStatus::kFailed, ProcessorStatus::kActive)) {
    owner_->failed_.fetch_sub(1);
    logger_.Info("Worker status changed to RUNNING: PHP worker recovered");
    ArmIdle();
  } else if (CompareAndSet(ProcessorStatus::kStarting, ProcessorStatus::kActive)) {
    ArmIdle();
  }
}

void Processor::ArmIdle() {
  if (!idle_enabled_) return;
  std::lock_guard lock(idle_mu_);
  if (handling_) return;  // the resume after the handling arms it
  idle_deadline_ = std::chrono::steady_clock::now() + owner_->idle_shutdown_after_;
  idle_cv_.notify_all();
}

void Processor::PauseIdle() {
  if (!idle_enabled_) return;
  std::lock_guard lock(idle_mu_);
  handling_ = true;
  idle_deadline_.reset();
  idle_cv_.notify_all();
}

void Processor::ResumeIdle() {
  if (!idle_enabled_) return;
  std::lock_guard lock(idle_mu_);
  handling_ = false;
  idle_deadline_ = std::chrono::steady_clock::now() + owner_->idle_shutdown_after_;
  idle_cv_.notify_all();
}

void Processor::MonitorIdle() {
  HX_LOG_DEBUG(logger_, "Starting monitorIdleTimer routine");
  const auto stop = ctx_.Token();
  std::stop_callback wake(stop, [this] {
    std::lock_guard lock(idle_mu_);
    idle_cv_.notify_all();
  });
  std::unique_lock lock(idle_mu_);
  for (;;) {
    if (stop.stop_requested()) {
      HX_LOG_DEBUG(logger_, "Stopping monitorIdleTimer due to context");
      return;
    }
    if (!idle_deadline_) {
      idle_cv_.wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() < *idle_deadline_) {
      idle_cv_.wait_until(lock, *idle_deadline_);
      continue;
    }
    idle_deadline_.reset();  // expired: unarmed until the next resume or readiness
    if (handling_ || !CompareAndSet(ProcessorStatus::kActive, ProcessorStatus::kIdle)) continue;
    logger_.Info("Worker status changed to IDLE: worker became idle");
    auto manager = GetManager();
    manager->Stop(true);
  }
}

void Processor::Stop() {
  const auto old = status_.exchange(static_cast<std::uint32_t>(ProcessorStatus::kStopping));
  if (old == static_cast<std::uint32_t>(ProcessorStatus::kFailed)) owner_->failed_.fetch_sub(1);
  if (reporter_) reporter_->Status.Set("Stopping");
  ctx_.Cancel();
  if (auto m = GetManager()) m->Stop(true);
  for (auto* t : {&run_thread_, &idle_thread_})
    if (t->joinable()) t->join();
  Deregister();
}

void Processor::Deregister() {
  if (worker_counted_) {
    owner_->telemetry_->WorkerStopped(owner_->WorkerTenant(), owner_->config_.GroupIdentifier);
    worker_counted_ = false;
  }
  if (reporter_) {
    if (auto s = owner_->report_->RemoveWorker(reporter_); !s)
      logger_.Warn("failed to remove reporting worker", {A("error", s.error())});
    reporter_.reset();
  }
}

}  // namespace hx::orchestrator::consumer
