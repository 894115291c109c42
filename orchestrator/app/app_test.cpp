#include "orchestrator/app/app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "orchestrator/actor/messages.h"
#include "orchestrator/app/start.h"
#include "orchestrator/messaging/memory_source.h"
#include "pkg/errors/testing.h"
#include "pkg/testenv/wait.h"

namespace hx::orchestrator::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hx::testing::ErrorText;

void Fill(App& app, const std::string& yaml, std::shared_ptr<log::MemorySink> sink = nullptr) {
  auto c = config::Config::FromYaml(yaml);
  EXPECT_TRUE(c.has_value());
  app.Config = *c;
  app.Logger = sink ? log::Logger(sink) : log::Logger();
  app.services = DefaultServices();
}

TEST(SettingsTest, GroupChecksAndTheirMessages) {
  const std::string base = "php:\n  bin: php\n";
  const struct {
    std::string yaml;
    std::string want;  // empty: accepted
  } kCases[] = {
      {"type: worker\nmessage:\n  queue: q\n", R"(workers.jobs: unsupported worker type "worker")"},
      {"type: dedicated\namount: 0\nmessage:\n  queue: q\n", "workers.jobs: amount (0) must not be lower than 1"},
      {"type: dedicated\nmessage:\n  queue: q\n  prefetch: many\n", R"(workers.jobs: message.prefetch: "many" is not an integer)"},
      {"type: dedicated\nmemory_limit: 512\nmessage:\n  queue: q\n", "workers.jobs: memory limit is not valid"},
      {"type: dedicated\nmemory_limit: 2XB\nmessage:\n  queue: q\n", "workers.jobs: memory limit is not valid"},
      {"type: dedicated\nmemory_limit: 1.5GB\nmessage:\n  queue: q\n", R"(workers.jobs: invalid memory_limit value "1.5GB")"},
      {"type: dedicated\nidle_shutdown_after: -5s\nmessage:\n  queue: q\n", "workers.jobs: idle_shutdown_after (-5s) must not be negative"},
      {"type: dedicated\namount: 2.5\nmessage:\n  queue: q\n", "workers.jobs: amount: 2.5 is not an integer"},
      {"type: dedicated\namount: \"3\"\nmessage:\n  queue: q\n", ""},
      {"type: dedicated\nworker_breath_time: 31\nmessage:\n  queue: q\n", "workers.jobs: worker_breath_time (31) must not be greater than 30"},
      {"type: dedicated\nworker_breath_time: 0\nworker_breath_after: 0\nmessage:\n  queue: q\n", ""},
      {"type: dedicated\nrestart:\n  delay: 10\nmessage:\n  queue: q\n", "workers.jobs: restart.delay (10ns) is below one millisecond: write the value with a unit, for example 10s"},
      {"type: dedicated\n", "missing required configuration key workers.jobs.message.queue"},
  };
  for (const auto& c : kCases) {
    App app;
  Fill(app, base + "workers:\n  jobs:\n" + [&] {
      std::string indented;
      std::istringstream in(c.yaml);
      for (std::string line; std::getline(in, line);) indented += "    " + line + "\n";
      return indented;
    }());
    const auto group = app.Config.Sub("workers.jobs");
    auto st = app.ValidateWorkerConfig("jobs", group.String("type"), group);
    if (c.want.empty()) {
      HX_EXPECT_OK(st);
    } else {
      EXPECT_THAT(st, ErrorText(c.want)) << c.yaml;
    }
  }
}

TEST(SettingsTest, TopLevelDefaultsAndTheirPrefix) {
  App app;
  Fill(app, "php: {bin: php}\namount: 65\nworkers:\n  a: {type: dedicated, message: {queue: q}}\n  b: {type: dedicated, amount: 2, message: {queue: q}}\n");
  auto a = app.Config.Sub("workers.a");
  auto b = app.Config.Sub("workers.b");
  EXPECT_THAT(app.ValidateWorkerConfig("a", "dedicated", a),
              ErrorText("workers.a: global amount (65) must not be greater than 64"));
  HX_EXPECT_OK(app.ValidateWorkerConfig("b", "dedicated", b));
  App bad;
  Fill(bad, "amount: lots\nworkers:\n  b: {type: dedicated, amount: 2}\n");
  EXPECT_THAT(bad.WorkerIntSetting(bad.Config.Sub("workers.b"), "amount", 1, 1, 64),
              ErrorText(R"(global amount: "lots" is not an integer)"));
  App ten;
  Fill(ten, "amount: 10\nworkers:\n  a: {type: dedicated}\n");
  EXPECT_THAT(ten.WorkerIntSetting(ten.Config.Sub("workers.a"), "amount", 1, 1, 64),
              hx::testing::IsOkAndHolds(10));
  auto sink = std::make_shared<log::MemorySink>();
  App warn;
  Fill(warn, "php: {bin: php}\nworkers:\n  a: {type: dedicated, amount: 10, message: {queue: q, prefetch: 5}}\n", sink);
  HX_EXPECT_OK(warn.ValidateWorkerConfig("a", "dedicated", warn.Config.Sub("workers.a")));
  EXPECT_TRUE(sink->Has("message.prefetch is lower than amount, some message processors will sit idle waiting for link credit", "prefetch", "5"));
}

TEST(SettingsTest, MemoryLimits) {
  EXPECT_THAT(MemoryLimitToMB("1GB"), hx::testing::IsOkAndHolds(std::string("1024")));
  EXPECT_THAT(MemoryLimitToMB("2GB"), hx::testing::IsOkAndHolds(std::string("2048")));
  EXPECT_THAT(MemoryLimitToMB(" 300 mb "), hx::testing::IsOkAndHolds(std::string("300")));
  EXPECT_THAT(MemoryLimitToMB(""), hx::testing::IsOkAndHolds(std::string("")));
  // A value whose megabytes do not fit in 64 bits is refused instead of wrapping around.
  EXPECT_THAT(MemoryLimitToMB("9223372036854775807GB"),
              ErrorText(R"(invalid memory_limit value "9223372036854775807GB")"));
  EXPECT_THAT(MemoryLimitToMB("9007199254740992GB"),
              ErrorText(R"(invalid memory_limit value "9007199254740992GB")"));
  EXPECT_THAT(MemoryLimitToMB("9007199254740991GB"),
              hx::testing::IsOkAndHolds(std::string("9223372036854774784")));
}

TEST(SettingsTest, WorkerSourceAndRouterMode) {
  App a;
  Fill(a, "workers:\n  g: {source: jobs/w.php}\n");
  EXPECT_EQ(a.WorkerSource(a.Config.Sub("workers.g")), "jobs/w.php");
  // A path the program makes is in the system's own form ("\\" between folders on Windows).
  const auto native = [](std::string p) {
#ifdef _WIN32
    std::replace(p.begin(), p.end(), '/', '\\');
#endif
    return p;
  };
  EXPECT_EQ(a.WorkerSource(a.Config.Sub("workers.none")), native("src/Scripts/Async/worker.php"));
  App b;
  Fill(b, "base_src_path: /srv/app\nworkers:\n  g: {source: jobs/../w.php}\n");
  EXPECT_EQ(b.WorkerSource(b.Config.Sub("workers.g")), native("/srv/app/w.php"));
  // A base and a source with letters outside ASCII (UTF-8 bytes 0x80-0x9F among them), Greek
  // and CJK come back as the same UTF-8 text.
  App c;
  Fill(c,
       "base_src_path: /srv/Härbex-ÄÖÜß/Ωmega-資料\nworkers:\n  g: {source: "
       "Äpfel/../Ωδή-資料.php}\n");
  EXPECT_EQ(c.WorkerSource(c.Config.Sub("workers.g")),
            native("/srv/Härbex-ÄÖÜß/Ωmega-資料/Ωδή-資料.php"));
  EXPECT_EQ(RouterMode(" DEBUG "), "debug");
  EXPECT_EQ(RouterMode("info"), "release");
  EXPECT_EQ(GetVHostFromTenant("acme"), "hx-server-acme");
}

// Counts closes, to show that the way out closes the scheduler once.
class CountingScheduler : public Scheduler {
 public:
  hx::Status Schedule(const messaging::ScheduledMessage&, std::chrono::system_clock::time_point) override {
    return {};
  }
  hx::Status Run(std::stop_token stop) override {
    SleepFor(std::chrono::hours(1), {stop});
    return hx::Fail(hx::kCanceled, "context canceled");
  }
  hx::Status Close() override {
    ++closes;
    return {};
  }
  std::atomic<int> closes{0};
};

std::string WorkerScript() { return std::string(HX_TEST_WORKERS) + "/worker.php"; }

TEST(AppTest, RunsGroupsWithInProcessSourcesAndStops) {
  auto sink = std::make_shared<log::MemorySink>();
  App app;
  Fill(app, "php: {bin: " HX_TEST_PHP "}\nworkers:\n  jobs:\n    type: dedicated\n    tenant: acme\n"
                    "    amount: 2\n    source: " + WorkerScript() +
                        "\n    message: {queue: jobs, dlq_exchange: dead}\n",
                    sink);
  actor::Engine engine;
  app.Engine = &engine;
  app.Report = std::make_shared<consumer::MemoryReport>();
  auto scheduler = std::make_shared<CountingScheduler>();
  app.Scheduler = scheduler;
  std::mutex mu;
  std::vector<SingleConsumerArgs> made;
  std::shared_ptr<messaging::MemorySource> source;
  app.services.single_consumer = [&](const SingleConsumerArgs& args) -> MessageSource {
    std::lock_guard lock(mu);
    made.push_back(args);
    source = std::make_shared<messaging::MemorySource>();
    return source;
  };
  std::stop_source stop;
  hx::Status result;
  std::thread run([&] { result = app.Run(stop.get_token()); });
  auto current = [&] {
    std::lock_guard lock(mu);
    return source;
  };
  if (hx::testenv::WaitUntil([&] { return current() != nullptr; })) {
    auto d = current()->Push({.id = "1", .topic = "ok", .tenant = "acme"});
    hx::testenv::WaitUntil(
        [&] { return d->outcome() != messaging::MemoryDelivery::Outcome::kNone; });
    EXPECT_EQ(d->outcome(), messaging::MemoryDelivery::Outcome::kAcked);
  } else {
    ADD_FAILURE() << "no consumer was made";
  }
  EXPECT_TRUE(engine.Find("orchestrator", "jobs").has_value());
  stop.request_stop();
  run.join();
  HX_EXPECT_OK(result);
  EXPECT_EQ(scheduler->closes.load(), 1);
  std::lock_guard lock(mu);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].vhost, "hx-server-acme");
  EXPECT_EQ(made[0].queue, "jobs");
  EXPECT_EQ(made[0].prefetch, 50);
  EXPECT_EQ(made[0].dlq_exchange, std::optional<std::string>("dead"));
  EXPECT_EQ(app.Report->WithNewWorker({}, "x", "y", "z").value()->Group, "y");
}

// Lists a fixed set of tenants.
class FixedTenants : public tenants::Source {
 public:
  explicit FixedTenants(std::vector<std::string> names) : names_(std::move(names)) {}
  hx::Result<std::vector<tenants::Tenant>> ListTenants() override {
    std::vector<tenants::Tenant> out;
    for (const auto& n : names_) out.push_back({n});
    return out;
  }

 private:
  std::vector<std::string> names_;
};

TEST(AppTest, EveryTenantOfAGlobalDedicatedGroupGetsAConsumerOfItsOwnVirtualHost) {
  App app;
  Fill(app, "php: {bin: " HX_TEST_PHP "}\nrabbitmq:\n  api:\n    addr: http://127.0.0.1:1\n    auth: {user: u, password: p}\n"
            "workers:\n  files:\n    type: global-dedicated\n    amount: 1\n    source: " + WorkerScript() +
                "\n    message: {queue: uploads}\n");
  actor::Engine engine;
  app.Engine = &engine;
  app.Report = std::make_shared<consumer::MemoryReport>();
  app.Scheduler = std::make_shared<CountingScheduler>();
  app.services.tenants_monitor = [](log::Logger logger, const std::string&, const std::string&,
                                    const std::string&, std::chrono::nanoseconds interval)
      -> hx::Result<std::shared_ptr<TenantsMonitor>> {
    return std::make_shared<tenants::TenantMonitor>(
        tenants::MonitorConfig{.ScanInterval = interval},
        std::make_shared<FixedTenants>(std::vector<std::string>{"t1", "t2"}), logger);
  };
  std::mutex mu;
  std::map<std::string, std::shared_ptr<messaging::MemorySource>> sources;  // by virtual host
  std::vector<SingleConsumerArgs> made;
  app.services.single_consumer = [&](const SingleConsumerArgs& args) -> MessageSource {
    std::lock_guard lock(mu);
    made.push_back(args);
    return sources[args.vhost] = std::make_shared<messaging::MemorySource>();
  };
  std::stop_source stop;
  hx::Status result;
  std::thread run([&] { result = app.Run(stop.get_token()); });
  auto source_of = [&](const std::string& vhost) {
    std::lock_guard lock(mu);
    auto it = sources.find(vhost);
    return it == sources.end() ? nullptr : it->second;
  };
  if (hx::testenv::WaitUntil(
          [&] { return source_of("hx-server-t1") && source_of("hx-server-t2"); })) {
    auto d = source_of("hx-server-t2")->Push({.id = "1", .topic = "ok", .tenant = "t2", .queue = "uploads"});
    hx::testenv::WaitUntil(
        [&] { return d->outcome() != messaging::MemoryDelivery::Outcome::kNone; });
    EXPECT_EQ(d->outcome(), messaging::MemoryDelivery::Outcome::kAcked);
  } else {
    ADD_FAILURE() << "no consumer was made for each tenant";
  }

  auto group = engine.Find("orchestrator", "files");
  ASSERT_TRUE(group.has_value());
  auto answer = engine.Request(*group, actor::CountAlive{}, 30s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(std::any_cast<actor::CountAliveResponse>(*answer).Connections, 2);
  for (const char* tenant : {"t1", "t2"})
    EXPECT_TRUE(engine.Alive({std::string("orchestrator/files/orchestrator/orchestrator:files:") + tenant}));
  stop.request_stop();
  run.join();
  HX_EXPECT_OK(result);
  std::lock_guard lock(mu);
  ASSERT_EQ(made.size(), 2u);
  for (const auto& args : made) EXPECT_EQ(args.queue, "uploads");
}

TEST(AppTest, GroupsAreCheckedInNameOrderAndTheFirstFailureEndsTheStart) {
  App app;
  Fill(app, "php: {bin: php}\nworkers:\n  b: {type: dedicated, message: {queue: q}}\n  a: {type: nope}\n");
  actor::Engine engine;
  app.Engine = &engine;
  auto scheduler = std::make_shared<CountingScheduler>();
  app.Scheduler = scheduler;
  EXPECT_THAT(app.Run(), ErrorText(R"(workers.a: unsupported worker type "nope")"));
  EXPECT_FALSE(engine.Find("orchestrator", "b").has_value());
  EXPECT_EQ(scheduler->closes.load(), 1);
}

TEST(AppTest, TenantMonitoringNeedsTheApiKeys) {
  App app;
  Fill(app, "php: {bin: php}\nworkers:\n  g: {type: global-shared, message: {queue: q}}\n");
  actor::Engine engine;
  app.Engine = &engine;
  EXPECT_THAT(app.Run(), ErrorText("missing required configuration key rabbitmq.api.addr"));
}

class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("hx-app-" + std::to_string(::getpid()) + "-" + std::to_string(n_++))) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int n_ = 0;
  fs::path path_;
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Records publications; an in-process stand-in for the broker's publisher.
class RecordingPublisher : public messaging::Publisher {
 public:
  hx::Status Publish(std::stop_token, const messaging::ScheduledMessage& m) override {
    std::lock_guard lock(mu);
    published.push_back(m.MessageId);
    return {};
  }
  void Close() override { ++closes; }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return published.size();
  }
  std::mutex mu;
  std::vector<std::string> published;
  std::atomic<int> closes{0};
};

TEST(StoreSchedulerTest, PublishesDueMessagesAndCloseEndsARunningRun) {
  TempDir dir;
  auto publisher = std::make_shared<RecordingPublisher>();
  auto made = NewStoreScheduler(log::Logger(), publisher, (dir.path() / "data" / "s").string(), 5ms);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  auto scheduler = *made;
#ifndef _WIN32  // Windows keeps no mode bits
  EXPECT_EQ(fs::status(dir.path() / "data" / "s").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir.path() / "data" / "s" / "scheduler.db").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  messaging::ScheduledMessage m1;
  m1.Queue = "jobs";
  m1.Tenant = "acme";
  m1.MessageId = "m1";
  HX_EXPECT_OK(scheduler->Schedule(m1, std::chrono::system_clock::now() - 5s));
  hx::Status ran;
  std::thread run([&] { ran = scheduler->Run({}); });  // no stop of its own: only Close ends it
  EXPECT_TRUE(hx::testenv::WaitUntil([&] { return publisher->Count() != 0; }));
  HX_EXPECT_OK(scheduler->Close());
  run.join();
  EXPECT_THAT(ran, hx::testing::ErrorIs(hx::kCanceled));
  EXPECT_EQ(publisher->published, std::vector<std::string>{"m1"});
  EXPECT_EQ(publisher->closes.load(), 1);
  EXPECT_THAT(scheduler->Schedule(m1, std::chrono::system_clock::now()),
              hx::testing::ErrorIs(hx::kClosed));
  EXPECT_THAT(scheduler->Run({}), hx::testing::ErrorIs(hx::kClosed));
  HX_EXPECT_OK(scheduler->Close());  // twice is fine
}

TEST(StoreSchedulerTest, TheWayOutOfARunLogsNoSchedulerError) {
  TempDir dir;
  auto sink = std::make_shared<log::MemorySink>();
  App app;
  Fill(app, "", sink);
  actor::Engine engine;
  app.Engine = &engine;
  auto made = NewStoreScheduler(app.Logger, std::make_shared<RecordingPublisher>(),
                                (dir.path() / "data").string(), 1h);
  ASSERT_TRUE(made.has_value());
  app.Scheduler = *made;
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  HX_EXPECT_OK(app.Run(stop.get_token()));
  stopper.join();
  EXPECT_FALSE(sink->Has("Error while running Scheduler routine"));
}

TEST(StoreSchedulerTest, FolderThatCannotBeMade) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  auto made = NewStoreScheduler(log::Logger(), std::make_shared<RecordingPublisher>(),
                                (dir.path() / "file" / "sub").string(), 1s);
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().message().starts_with("create scheduler data directory: ")) << made.error().message();
}

// A run makes its logger the process's default, its file open (which Windows does not delete
// while it is): the default from before comes back at the end of the scope, before the folder goes.
struct KeepDefaultLogger {
  log::Logger before = log::Default();
  ~KeepDefaultLogger() { log::SetDefault(before); }
};

TEST(StartTest, RunsAndStopsWithoutLoggingSecrets) {
  TempDir dir;
  const fs::path cfg = dir.path() / "config.yaml";
  std::ofstream(cfg) << "log:\n  level: debug\n  path: " << (dir.path() / "logs").string()
                     << "\nscheduler:\n  path: " << (dir.path() / "data").string()
                     << "\nrabbitmq:\n  amqp:\n    addr: amqp://guest:s3cret-amqp@127.0.0.1:5672\n"
                        "  api:\n    addr: http://127.0.0.1:15672\n    auth:\n      user: guest\n"
                        "      password: s3cret-api\nmanagement:\n  auth:\n    basic:\n      user: admin\n"
                        "      password: s3cret-mgmt\n";
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  KeepDefaultLogger keep;
  HX_EXPECT_OK(Start(cfg.string(), DefaultServices(), stop.get_token()));
  stopper.join();
#ifndef _WIN32  // Windows keeps no mode bits
  EXPECT_EQ(fs::status(dir.path() / "data").permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  std::string logs;
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir.path() / "logs")) {
    logs += ReadAll(e.path());
    ++files;
  }
  EXPECT_GE(files, 1);  // rotated on the way out: an empty log.json (and a backup of what was written)
  EXPECT_EQ(fs::file_size(dir.path() / "logs" / "log.json"), 0u);
  for (const char* secret : {"s3cret-amqp", "s3cret-api", "s3cret-mgmt"})
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
}

TEST(StartTest, StartUpErrors) {
  TempDir dir;
  KeepDefaultLogger keep;
  const fs::path cfg = dir.path() / "config.yaml";
  std::ofstream(cfg) << "log:\n  path: " << (dir.path() / "logs").string()
                     << "\nscheduler:\n  interval: 10\n  path: " << (dir.path() / "data").string() << "\n";
  EXPECT_THAT(Start(cfg.string(), DefaultServices()),
              ErrorText("scheduler.interval (10ns) is below one millisecond: write the value with a unit, for example 10s"));
  EXPECT_THAT(Start((dir.path() / "missing.yaml").string(), DefaultServices()),
              hx::testing::ErrorIs(hx::kNotFound));
  std::string prog = "HX-Orchestrator", c = "--config", path = (dir.path() / "missing.yaml").string(),
              start = "start";
  char* argv[] = {prog.data(), c.data(), path.data(), start.data()};
  EXPECT_EQ(Main(std::span<char*>(argv, 4)), 1);
  char* after[] = {prog.data(), start.data(), c.data(), path.data()};  // the option after the command
  EXPECT_EQ(Main(std::span<char*>(after, 4)), 1);
}

}  // namespace
}  // namespace hx::orchestrator::app
