#include "orchestrator/actor/workers/consumer/consumer.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "orchestrator/actor/messages.h"
#include "orchestrator/messaging/memory_source.h"
#include "pkg/errors/testing.h"
#include "pkg/testenv/wait.h"

namespace hx::orchestrator::consumer {
namespace {

using namespace std::chrono_literals;
using messaging::MemoryDelivery;
using messaging::MemoryMessage;
using messaging::MemorySource;
using Outcome = MemoryDelivery::Outcome;

std::string Script(const char* name) { return std::string(HX_TEST_WORKERS) + "/" + name; }

using hx::testenv::WaitUntil;

// Keeps each message and its due time at the same index of the two vectors. With an error in fail
// it returns before recording, so a refused message leaves no trace. The mutex is needed because
// processors call this from their own threads.
class FakeScheduler : public messaging::MessageScheduler {
 public:
  hx::Status Schedule(const messaging::ScheduledMessage& m,
                      std::chrono::system_clock::time_point due) override {
    std::lock_guard lock(mu);
    if (fail) return std::unexpected(*fail);
    scheduled.push_back(m);
    dues.push_back(due);
    return {};
  }
  std::mutex mu;
  std::vector<messaging::ScheduledMessage> scheduled;
  std::vector<std::chrono::system_clock::time_point> dues;
  std::optional<hx::Error> fail;
};

// Keeps only the category of a failure. The worker number is a gauge, not a total: it falls again
// on each stop, so it shows how many are registered now.
class CountingRecorder : public NoopRecorder {
 public:
  void MessageFailed(const std::string&, const std::string&, const std::string& category) override {
    std::lock_guard lock(mu);
    failures.push_back(category);
  }
  void MessageProcessingStarted(const std::string&) override { ++started; }
  void MessageProcessingEnded(const std::string&) override { ++ended; }
  void WorkerStarted(const std::string&, const std::string&) override { ++workers; }
  void WorkerStopped(const std::string&, const std::string&) override { --workers; }
  std::mutex mu;
  std::vector<std::string> failures;
  std::atomic<int> started{0}, ended{0}, workers{0};
};

// A consumer actor on a manually stepped engine, with a real PHP worker per processor.
struct Fixture {
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  // Replaced each time a consumer is built, so push only after Spawn or after the rebuild; a
  // message pushed to an earlier source stays with that source.
  std::shared_ptr<MemorySource> source = std::make_shared<MemorySource>();
  std::shared_ptr<MemoryReport> report = std::make_shared<MemoryReport>();
  std::shared_ptr<FakeScheduler> scheduler = std::make_shared<FakeScheduler>();
  std::shared_ptr<CountingRecorder> recorder = std::make_shared<CountingRecorder>();
  // Counts the calls to the provider, so it also tells a test how many workers were asked for,
  // replacements included.
  std::atomic<int> managers{0};
  // Scripts by manager number; the last one is used from then on.
  std::vector<std::string> scripts{"worker.php"};
  // Long enough for PHP to start on a loaded machine: a worker that is slow to start must not be
  // taken for one that never starts, or a test counting replacements sees extra ones.
  std::chrono::nanoseconds start_timeout = 30s;
  // The engine's only clock. It stands still until a test advances it, so a restart delay passes
  // without any real waiting.
  std::chrono::steady_clock::time_point now{};
  actor::Engine engine{{.manual = true, .clock = [this] { return now; }}};
  actor::Pid pid;

  ManagerProvider Provider() {
    return [this](log::Logger logger) -> hx::Result<std::shared_ptr<TCPManager>> {
      const int n = managers++;
      // With two scripts, manager 0 gets the first, and managers 1, 2 and later all get the
      // second, because the index is capped at size - 1.
      const std::string script = scripts[std::min<std::size_t>(n, scripts.size() - 1)];
      auto port = FindAvailablePort();
      if (!port) return std::unexpected(port.error());
      // Built apart from the options in Spawn, so the message time-out a test passes there does
      // not change these worker arguments.
      PHPOptions php{.Bin = HX_TEST_PHP, .ServerSrc = Script(script.c_str()), .Timeout = 1h,
                     .MaxMessages = "1000", .MemoryLimitMB = "512", .BreathTime = "1",
                     .BreathAfter = "200"};
      return std::make_shared<TCPManager>(*port, 1, workers::NewCommand(HX_TEST_PHP, WorkerArguments(php, *port)),
                                          logger);
    };
  }

  // Started is handled before this returns, so a test can check the processors or an
  // initialization error straight away. The time-out is the consumer's limit for one message.
  void Spawn(std::int64_t amount, std::vector<Option> extra = {}, bool with_report = true,
             std::chrono::nanoseconds timeout = 10s) {
    Options o{.GroupIdentifier = "jobs", .GroupType = "dedicated", .Amount = amount,
              .Scheduler = scheduler, .PHP = {.Bin = HX_TEST_PHP, .ServerSrc = Script("worker.php"),
                                              .Timeout = timeout}};
    // Every consumer instance gets a fresh source, as a rebuilt one would from the broker.
    std::vector<Option> opts{WithSource(
        [this](log::Logger) {
          source = std::make_shared<MemorySource>();
          return hx::Result<std::shared_ptr<messaging::MessageConsumer>>(source);
        },
        "acme")};
    if (with_report) opts.push_back(WithReport(report));
    opts.push_back(WithName("acme"));
    opts.push_back(WithTelemetry(recorder));
    opts.push_back(WithManagerProvider(Provider()));
    // Waits and retries are cut to milliseconds so that failure paths finish quickly; only the
    // start time-out stays long, as it covers a real PHP start.
    opts.push_back(WithTimings({.manager_start_timeout = start_timeout, .manager_restart_backoff = 1ms,
                                .max_backoff = 2ms, .failed_pause = 5ms, .fetch_retry = 1ms,
                                .restart_attempts = 2}));
    // Extra options go last and are applied in order, so they meet a consumer that already has its
    // source, name and timings.
    for (auto& e : extra) opts.push_back(std::move(e));
    pid = engine.Spawn(NewConsumer(log::Logger(sink), o, opts), "consumer", "jobs",
                       {.restart_delay = 5s});
    engine.DeliverAll(pid);
  }
  void Send(std::any m) {
    engine.Send(pid, std::move(m));
    engine.DeliverAll(pid);
  }
  std::size_t Workers() const { return report->Workers().size(); }
  // Poison only queues the stop on a manual engine; delivering it makes the actor stop its
  // processors while the members that the provider and source factory reach through this pointer
  // still exist.
  ~Fixture() {
    engine.Poison(pid);
    engine.DeliverAll(pid);
  }
};

bool Settled(const std::shared_ptr<MemoryDelivery>& d) { return d->outcome() != Outcome::kNone; }

TEST(ConsumerTest, SettlesEachDeliveryByItsOutcome) {
  Fixture f;
  f.Spawn(2);
  auto ok = f.source->Push({.id = "1", .topic = "ok", .tenant = "acme"});
  auto php_failed = f.source->Push({.id = "2", .topic = "failed", .tenant = "acme", .has_dlq = true});
  // An hour ahead, so it must go to the scheduler and be acked here; the next message is five
  // seconds overdue and must be handled at once.
  auto later = f.source->Push({.id = "3", .topic = "echo", .tenant = "acme",
                               .not_before = std::time(nullptr) + 3600});
  auto due = f.source->Push({.id = "4", .topic = "ok", .tenant = "",
                             .not_before = std::time(nullptr) - 5});
  ASSERT_TRUE(WaitUntil([&] { return Settled(ok) && Settled(php_failed) && Settled(later) && Settled(due); }));
  EXPECT_EQ(ok->outcome(), Outcome::kAcked);
  EXPECT_EQ(due->outcome(), Outcome::kAcked);
  // Acked although PHP failed: the dead-letter copy now carries the message, so the original must
  // not come back.
  EXPECT_EQ(php_failed->outcome(), Outcome::kAcked);
  ASSERT_TRUE(php_failed->dead_lettered().has_value());
  EXPECT_EQ(php_failed->dead_lettered()->Reason, "php-failure");
  EXPECT_EQ(php_failed->dead_lettered()->Details, "worker reported message handling failure");
  EXPECT_EQ(later->outcome(), Outcome::kAcked);
  {
    std::lock_guard lock(f.scheduler->mu);
    ASSERT_EQ(f.scheduler->scheduled.size(), 1u);
    EXPECT_EQ(f.scheduler->scheduled[0].MessageId, "3");
    EXPECT_EQ(f.scheduler->scheduled[0].Tenant, "acme");
  }
  EXPECT_FALSE(f.sink->Has("TCP server STDOUT entry"));  // the scheduled one never reached PHP
  {
    std::lock_guard lock(f.recorder->mu);
    // Scheduling a message is not a failure, so message 2 is the only entry. The metric category
    // is shorter than the dead-letter reason, "php-failure".
    EXPECT_EQ(f.recorder->failures, std::vector<std::string>{"php"});
  }
  // A settled delivery does not prove that its end has been recorded yet, so this is awaited
  // separately. The scheduled message counts too, which makes four.
  ASSERT_TRUE(WaitUntil([&] { return f.recorder->ended.load() == 4; }));
  EXPECT_EQ(f.recorder->started.load(), 4);
  std::uint64_t dlq = 0;
  // Either processor may have taken the failing message, so the counts are summed over both
  // workers.
  for (auto& [id, w] : f.report->Workers()) {
    w->DLQ.Process();
    dlq += w->DLQ.LifetimeCount();
    EXPECT_EQ(w->Name.Get(), "acme");
  }
  EXPECT_EQ(dlq, 1u);
}

TEST(ConsumerTest, FailuresWithoutATargetAreReleased) {
  Fixture f;
  f.Spawn(1);
  auto d = f.source->Push({.id = "1", .topic = "failed"});
  // There is no dead-letter target, so the message goes back to the source. More than one release
  // is accepted.
  ASSERT_TRUE(WaitUntil([&] { return f.source->Released() >= 1; }));
  EXPECT_EQ(d->outcome(), Outcome::kReleased);
}

// A dead-letter publish that fails must not leave the delivery unsettled.
TEST(ConsumerTest, FailedDeadLetterPublishReleasesTheDelivery) {
  Fixture f;
  f.Spawn(1);
  // Built by hand instead of pushed, so that the failure flag is set before a processor can fetch
  // the delivery.
  auto d = std::make_shared<MemoryDelivery>(MemoryMessage{.id = "1", .topic = "failed", .has_dlq = true},
                                            nullptr);
  d->fail_dlq = true;
  f.source->Redeliver(d);
  ASSERT_TRUE(WaitUntil([&] { return Settled(d); }));
  EXPECT_EQ(d->outcome(), Outcome::kReleased);
  EXPECT_TRUE(f.sink->Has("Failed to send message to DLQ", "message-id", "1"));
  EXPECT_TRUE(f.sink->Has("Failed to send message to DLQ", "dlq-reason", "php-failure"));
}

TEST(ConsumerTest, SchedulingFailures) {
  Fixture f;
  f.scheduler->fail = hx::Error(messaging::kScheduleEncode, "failed to encode scheduled message");
  f.Spawn(1);
  // Both messages have a dead-letter target, so only the scheduler's error code decides: an
  // encoding error is dead-lettered, while an I/O error releases the message for another try.
  auto d = f.source->Push({.id = "1", .topic = "ok", .not_before = std::time(nullptr) + 60, .has_dlq = true});
  ASSERT_TRUE(WaitUntil([&] { return Settled(d); }));
  EXPECT_EQ(d->dead_lettered()->Reason, "schedule-encode-failed");
  f.scheduler->fail = hx::Error(hx::kIO, "disk full");
  auto e = f.source->Push({.id = "2", .topic = "ok", .not_before = std::time(nullptr) + 60, .has_dlq = true});
  ASSERT_TRUE(WaitUntil([&] { return Settled(e); }));
  EXPECT_EQ(e->outcome(), Outcome::kReleased);
  EXPECT_FALSE(e->dead_lettered().has_value());
}

// A not-before time past the clock's range (here the years 2286 and beyond 2262) is far in the
// future, not an overflow that reads as past: the message is scheduled, for the latest time the
// clock holds when it cannot hold the asked one.
TEST(ConsumerTest, NotBeforePastTheClocksRangeIsScheduled) {
  Fixture f;
  f.Spawn(1);
  auto far = f.source->Push({.id = "1", .topic = "ok", .not_before = 10'000'000'000});
  auto last = f.source->Push(
      {.id = "2", .topic = "ok", .not_before = std::numeric_limits<std::int64_t>::max()});
  ASSERT_TRUE(WaitUntil([&] { return Settled(far) && Settled(last); }));
  EXPECT_EQ(far->outcome(), Outcome::kAcked);
  EXPECT_EQ(last->outcome(), Outcome::kAcked);
  std::lock_guard lock(f.scheduler->mu);
  ASSERT_EQ(f.scheduler->scheduled.size(), 2u);
  // A 64-bit nanosecond count ends at 9223372036.85 seconds, so this is its last whole second. The
  // first message asks for 10^10 seconds, or 10^19 ns, above the limit of about 9.22 * 10^18;
  // wrapped round, it would turn negative and look overdue. Both requests are therefore capped to
  // the same value.
  const auto end = std::chrono::system_clock::time_point(std::chrono::seconds(9223372036));
  EXPECT_EQ(f.scheduler->dues, (std::vector<std::chrono::system_clock::time_point>{end, end}));
  EXPECT_FALSE(f.sink->Has("TCP server STDOUT entry"));  // neither reached PHP
}

// A worker that writes a stale verdict and the right one at once has handled the message.
TEST(ConsumerTest, StaleAndRightVerdictInOneWriteIsAccepted) {
  Fixture f;
  f.Spawn(1, {}, true, 2s);
  auto d = f.source->Push({.id = "1", .topic = "staleinone", .has_dlq = true});
  ASSERT_TRUE(WaitUntil([&] { return Settled(d); }));
  EXPECT_EQ(d->outcome(), Outcome::kAcked);
  EXPECT_FALSE(d->dead_lettered().has_value());
  // A second message on the same worker shows that no verdict from the first was left behind to be
  // taken for this one.
  auto next = f.source->Push({.id = "2", .topic = "ok", .has_dlq = true});
  ASSERT_TRUE(WaitUntil([&] { return Settled(next); }));
  EXPECT_EQ(next->outcome(), Outcome::kAcked);
  EXPECT_EQ(f.managers.load(), 1);  // the worker lived
  std::lock_guard lock(f.recorder->mu);
  EXPECT_TRUE(f.recorder->failures.empty());
}

TEST(ConsumerTest, TimeoutAndCrashAreDeadLetteredAndTheWorkerIsReplaced) {
  Fixture f;
  f.Spawn(1, {}, true, 300ms);
  auto hang = f.source->Push({.id = "1", .topic = "hang", .has_dlq = true});
  ASSERT_TRUE(WaitUntil([&] { return Settled(hang); }));
  EXPECT_EQ(hang->dead_lettered()->Reason, "timeout");
  auto crash = f.source->Push({.id = "2", .topic = "crash", .has_dlq = true});
  ASSERT_TRUE(WaitUntil([&] { return Settled(crash); }));
  EXPECT_EQ(crash->dead_lettered()->Reason, "worker-crashed");
  auto ok = f.source->Push({.id = "3", .topic = "ok"});
  ASSERT_TRUE(WaitUntil([&] { return Settled(ok); }));
  EXPECT_EQ(ok->outcome(), Outcome::kAcked);
  // One worker at the start, one after the hang and one after the crash make three; a replacement
  // that itself had to be retried would add more.
  EXPECT_GE(f.managers.load(), 3);
  // Declared after the fixture, so it is released first; the fixture's destructor then stops the
  // processors without this lock held.
  std::lock_guard lock(f.recorder->mu);
  // A crash has no metric category of its own and is counted under "others", though its
  // dead-letter reason is specific.
  EXPECT_EQ(f.recorder->failures, (std::vector<std::string>{"timeout", "others"}));
}

TEST(ConsumerTest, ResizesItsProcessors) {
  Fixture f;
  // An amount of zero still yields one processor.
  f.Spawn(0);
  EXPECT_EQ(f.Workers(), 1u);
  f.Send(actor::SetProcessors{3});
  EXPECT_EQ(f.Workers(), 3u);
  EXPECT_EQ(f.recorder->workers.load(), 3);
  f.Send(actor::SetProcessors{1});
  EXPECT_EQ(f.Workers(), 1u);
  // The identifier is a 36-character consumer id followed by ":" and the index. Going from three
  // to one must drop indexes 2 and 1 and keep 0.
  EXPECT_EQ(f.report->Workers().begin()->second->Identifier.substr(36), ":0");
  f.Send(actor::SetProcessors{0});
  // A request for zero is ignored as a whole, so the one processor stays and still handles the
  // message below.
  EXPECT_TRUE(f.sink->Has("Ignoring request to leave the consumer without processors"));
  EXPECT_EQ(f.Workers(), 1u);
  auto d = f.source->Push({.id = "1", .topic = "ok"});
  ASSERT_TRUE(WaitUntil([&] { return Settled(d); }));
}

TEST(ConsumerTest, MissingReportFailsAndTheRebuildKeepsTheId) {
  Fixture f;
  f.Spawn(1, {}, /*with_report=*/false);
  EXPECT_TRUE(f.sink->Has("Consumer initialization failed", "error", "report not set"));
  // The failed actor is not rebuilt until the engine's clock has passed the 5 s restart delay,
  // which the next line does.
  EXPECT_EQ(f.engine.DeliverOne(f.pid), actor::Step::kWaitingRestart);
  f.now += 5s;
  f.engine.DeliverAll(f.pid);
  EXPECT_EQ(f.engine.Restarts(f.pid), 1);
  // Gathers the ids logged by both the failed consumer and its rebuild. One distinct value means
  // the producer drew the id once and reused it.
  std::set<std::string> ids;
  for (const auto& r : f.sink->Records())
    for (const auto& a : r.attrs)
      if (a.key == "consumer-id") ids.insert(a.value);
  EXPECT_EQ(ids.size(), 1u);
}

TEST(ConsumerTest, SecondSourceIsRefused) {
  Fixture f;
  // Spawn has already put its own source first in the options, so this one is the second and makes
  // initialization fail.
  f.Spawn(1, {WithSource([s = f.source](log::Logger) { return hx::Result<std::shared_ptr<messaging::MessageConsumer>>(s); }, "")});
  EXPECT_TRUE(f.sink->Has("Consumer initialization failed", "error", "consumer already set"));
}

// A first worker that never says "server ok" is replaced after the start time-out.
TEST(ConsumerTest, FirstWorkerThatNeverBecomesReadyIsReplaced) {
  Fixture f;
  f.scripts = {"worker_hang_start.php", "worker.php"};
  // Shorter than the usual 30 s, since the first worker is meant to use up the whole time-out.
  f.start_timeout = 5s;
  f.Spawn(1);
  auto d = f.source->Push({.id = "1", .topic = "ok"});
  ASSERT_TRUE(WaitUntil([&] { return Settled(d); }));
  EXPECT_EQ(d->outcome(), Outcome::kAcked);
  EXPECT_TRUE(f.sink->Has("timed out waiting for TCP Server availability"));
  EXPECT_EQ(f.report->Workers().begin()->second->Status.Get(), "Active");
}

TEST(ConsumerTest, EveryProcessorDownEscalatesAndTheConsumerIsRebuilt) {
  Fixture f;
  // Only the first worker can serve. Once it ends, each replacement is the broken script, so the
  // restart attempts run out and the sole processor's failure means that all have failed.
  f.scripts = {"worker.php", "worker_server_down.php"};
  f.Spawn(1);
  auto d = f.source->Push({.id = "1", .topic = "stop"});  // the worker ends after this one
  ASSERT_TRUE(WaitUntil([&] { return Settled(d); }));
  ASSERT_TRUE(WaitUntil([&] { return f.sink->Has("every processor of this consumer is down, escalating to the supervisor"); }));
  // The processor's error message waits in the actor's mailbox until the test delivers it; only
  // then does the consumer abort.
  f.engine.DeliverAll(f.pid);
  EXPECT_TRUE(f.sink->Has("Unexpected error occurred"));
  EXPECT_EQ(f.engine.DeliverOne(f.pid), actor::Step::kWaitingRestart);
  // Must happen before the clock moves, so that the rebuilt consumer starts working workers. With
  // a single script, every manager number selects it.
  f.scripts = {"worker.php"};
  f.managers = 0;
  f.now += 5s;
  f.engine.DeliverAll(f.pid);
  auto after = f.source->Push({.id = "2", .topic = "ok"});
  ASSERT_TRUE(WaitUntil([&] { return Settled(after); }));
  EXPECT_EQ(after->outcome(), Outcome::kAcked);
}

TEST(ConsumerTest, IdleWorkerStopsAndWakesForTheNextMessage) {
  // Also when the first worker never became ready and its replacement is the one that idles.
  for (auto scripts : {std::vector<std::string>{"worker.php"},
                       std::vector<std::string>{"worker_hang_start.php", "worker.php"}}) {
    SCOPED_TRACE(scripts.front());
    Fixture f;
    f.scripts = scripts;
    f.start_timeout = 5s;
    // No message is pushed before the idle check, so the idle clock must start when a worker
    // becomes ready, not after its first delivery.
    f.Spawn(1, {WithIdleShutdown(50ms)});
    ASSERT_TRUE(WaitUntil([&] { return f.sink->Has("Worker status changed to IDLE: worker became idle"); }));
    EXPECT_EQ(f.report->Workers().begin()->second->Status.Get(), "Idle");
    auto d = f.source->Push({.id = "1", .topic = "ok"});
    ASSERT_TRUE(WaitUntil([&] { return Settled(d); }));
    EXPECT_EQ(d->outcome(), Outcome::kAcked);
    EXPECT_TRUE(f.sink->Has("Worker status changed to RUNNING: idle worker received a new message"));
  }
}

TEST(ConsumerTest, PingAndStop) {
  Fixture f;
  f.Spawn(2);
  struct Probe : actor::Actor {
    std::atomic<bool>* pong;
    explicit Probe(std::atomic<bool>* p) : pong(p) {}
    hx::Status Receive(actor::Context& ctx) override {
      if (ctx.As<actor::Pong>()) *pong = true;
      return {};
    }
  };
  std::atomic<bool> pong{false};
  auto probe = f.engine.Spawn([&] { return std::make_unique<Probe>(&pong); }, "probe", "1");
  f.engine.DeliverAll(probe);
  f.engine.Send(f.pid, actor::Ping{}, probe);
  // The order matters: the consumer must handle the ping first, which puts the answer in the
  // probe's mailbox for the next line to deliver.
  f.engine.DeliverAll(f.pid);
  f.engine.DeliverAll(probe);
  EXPECT_TRUE(pong.load());
  f.engine.Poison(f.pid);
  f.engine.DeliverAll(f.pid);
  EXPECT_EQ(f.sink->CountOf("Consumer actor fully stopped"), 1);
  EXPECT_EQ(f.Workers(), 0u);
  // Each recorded worker start must be matched by a stop, or the gauge would not return to zero.
  EXPECT_EQ(f.recorder->workers.load(), 0);
}

}  // namespace
}  // namespace hx::orchestrator::consumer
