#include "scanner/networker/cmd/app.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <iostream>
#include <vector>

#include "os/open_files.h"
#include "pkg/compat/compat.h"
#include "pkg/log/init.h"
#include "pkg/log/log.h"
#include "pkg/log/stack.h"
#include "pkg/pool/pool.h"
#include "scanner/bridge/etcd_client.h"
#include "scanner/bridge/etcd_event_api.h"
#include "scanner/bridge/etcd_networker.h"
#include "scanner/management/web.h"
#include "scanner/networker/networker.h"
#include "scanner/networker/notifier/dispatcher/delivery/grpc.h"
#include "scanner/networker/notifier/dispatcher/dispatcher.h"
#include "scanner/networker/notifier/notifier.h"
#include "scanner/networker/notifier/queue/in_memory.h"
#include "scanner/networker/report/metrics.h"
#include "scanner/networker/report/plugin.h"
#include "scanner/networker/scan/warmup/warmup.h"
#include "scanner/networker/store_path.h"
#include "scanner/networker/watcher/watcher.h"

namespace hx::scanner::networker::cmd {
namespace delivery = hx::scanner::networker::notifier;
namespace {

constexpr const char* kName = "HX-NSS Networker";
constexpr const char* kDescription =
    "Use this service to improve the network folder performance by synchronizing the external "
    "network with the Harbex server";

// Exit code of a run that reached a fault at its top.
constexpr int kPanicked = 2;

// Closes what the wiring opened, in reverse order of opening, on every exit.
class Closers {
 public:
  Closers() = default;
  Closers(const Closers&) = delete;
  Closers& operator=(const Closers&) = delete;
  ~Closers() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void Push(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

// Lets the program's code run on at most `n` processors at once.
void LimitThreads(int n, const hx::log::Logger& log) {
#ifdef _WIN32
  // The process's affinity mask holds for all its threads, those already started included.
  DWORD_PTR allowed = 0, system = 0;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &allowed, &system)) return;
  int previous = 0, kept = 0;
  DWORD_PTR limited = 0;
  for (int cpu = 0; cpu < static_cast<int>(sizeof(DWORD_PTR) * 8); ++cpu) {
    const DWORD_PTR bit = static_cast<DWORD_PTR>(1) << cpu;
    if ((allowed & bit) == 0) continue;
    ++previous;
    if (kept < n) {
      limited |= bit;
      ++kept;
    }
  }
  if (kept > 0 && kept < previous) (void)::SetProcessAffinityMask(::GetCurrentProcess(), limited);
#else
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return;
  const int previous = CPU_COUNT(&set);
  cpu_set_t limited;
  CPU_ZERO(&limited);
  int kept = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && kept < n; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      CPU_SET(cpu, &limited);
      ++kept;
    }
  }
  if (kept > 0 && kept < previous) {
    // Every thread of the process, those already started included; later ones inherit it.
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      const pid_t tid = static_cast<pid_t>(std::atol(task.path().filename().c_str()));
      if (tid > 0) (void)sched_setaffinity(tid, sizeof(limited), &limited);
    }
    (void)sched_setaffinity(0, sizeof(limited), &limited);
  }
#endif
  log.Info("Overriding the number of threads that run at once",
           {{"max-threads", n}, {"previous", previous}});
}

hx::Result<std::shared_ptr<store::KeyValueDb>> MakeStore(const config::Config& cfg,
                                                         const std::string& tenant,
                                                         const std::string& networkId,
                                                         const char* leaf) {
  if (cfg.Store == "memory") return std::shared_ptr<store::KeyValueDb>(store::NewMemory());
  if (cfg.Store != "disk") return hx::Fail(hx::kInvalidArgument, "unknown store " + cfg.Store);
  auto dir = StoreDir(cfg.DiskDbDir, tenant, networkId, leaf);
  if (!dir) return hx::Fail(dir.error());
  // The store makes its own directory but not the ones above it.
  std::error_code ec;
  std::filesystem::create_directories(compat::Utf8Path(*dir).parent_path(), ec);
  if (ec) return hx::Fail(hx::FromErrno(ec.value(), "create " + *dir));
  auto db = store::NewPebble(*dir);
  if (!db) return hx::Fail(db.error());
  return std::shared_ptr<store::KeyValueDb>(std::move(*db));
}

hx::Status RunAction(const RunArgs& given, const std::string& configPath, int& exitCode) {
  // 1. The outer run context.
  const hx::Context outer = hx::Context::WithCancel(hx::Context::Background());

  // 2. Configuration.
  auto cfg = config::Parse(configPath);
  if (!cfg) {
    exitCode = 2;
    return hx::Fail(cfg.error());
  }

  // 3. The share path.
  RunArgs args = given;
  args.path = CleanSharePath(given.path);

  // The network id becomes part of the log file's name: it must not reach another directory.
  if (!IsPlainTenant(args.networkId)) {
    exitCode = 1;
    return hx::Fail(hx::kInvalidArgument, "invalid network id \"" + args.networkId + "\"");
  }

  // 4-5. The log.
  hx::log::Config logConfig = cfg->Log;
  logConfig.Filename = "hx-nss-networker__" + args.networkId + "__" + cfg->Log.Filename;
  // The log lives as long as the process: its rotation listener waits for a signal only.
  auto logger = hx::log::InitLogger(hx::Context::Background(), config::ReleaseText(), logConfig);
  if (!logger) {
    exitCode = 2;
    return hx::Fail(logger.error());
  }
  hx::log::SetDefault(logger->With({{"maestro-id", args.maestroId}, {"network-id", args.networkId}}));

  // 6.
  hx::log::Default().Info("Starting application...", {{"version", VersionText()}});
  hx::log::Default().Info(hx::os::DescribeOpenFileLimit(hx::os::RaiseOpenFileLimit()));

  // 7-8. A fault that reaches this level ends the process with exit code 2 once the clean-up of
  // the wiring and the run has unwound.
  hx::Status result;
  try {
    result = Run(outer, *cfg, args);
  } catch (const std::exception& e) {
    hx::log::Default().Error("networker panicked, terminating process",
                             {{"panic", e.what()}, {"stack", hx::log::StackTrace()}});
    exitCode = kPanicked;
    return {};
  } catch (...) {
    hx::log::Default().Error("networker panicked, terminating process",
                             {{"panic", "unknown fault"}, {"stack", hx::log::StackTrace()}});
    exitCode = kPanicked;
    return {};
  }

  // 9.
  outer.Cancel();
  exitCode = result ? 0 : 1;
  return result;
}


// The watchers' error counters on the run's report.
class WatchMetrics : public hx::scanner::watcher::Metrics {
 public:
  explicit WatchMetrics(std::shared_ptr<report::Metrics> m) : m_(std::move(m)) {}
  void AddWatchError() override { m_->AddWatchError(); }
  void AddFileSystemError() override { m_->AddFileSystemError(); }

 private:
  std::shared_ptr<report::Metrics> m_;
};

}  // namespace

hx::Result<std::shared_ptr<store::KeyValueDb>> MakeKeyValueDB(const config::Config& cfg,
                                                              const std::string& tenant,
                                                              const std::string& networkId) {
  return MakeStore(cfg, tenant, networkId, "kv");
}

// The warm-up's MongoDB client: `mongo.addr`, with the credentials only when both are set.
// libmongoc connects on first use, so an unreachable server shows up in the warm-up's query.
hx::Result<hx::mongo::Client> createMongoClient(const config::Config& cfg) {
  hx::mongo::ClientOptions options;
  options.uri = cfg.Mongo.Addr;
  options.app_name = "hx-nss-networker";
  if (!cfg.Mongo.Username.empty() && !cfg.Mongo.Password.empty()) {
    options.username = cfg.Mongo.Username;
    options.password = cfg.Mongo.Password;
  }
  return hx::mongo::Client::Connect(options);
}

hx::Result<std::shared_ptr<store::KeyValueDb>> MakeLookupDB(const config::Config& cfg,
                                                            const std::string& tenant,
                                                            const std::string& networkId) {
  return MakeStore(cfg, tenant, networkId, "lookup");
}

hx::Status Run(const hx::Context& outer, const config::Config& cfg, const RunArgs& args) {
  const hx::log::Logger log = hx::log::Default();

  // 1. Threads.
  if (cfg.MaxThreads > 0) LimitThreads(static_cast<int>(cfg.MaxThreads), log);

  // 2. The worker pool lives on the outer context and outlasts everything below.
  std::shared_ptr<hx::Pool> pool = hx::NewPool(outer, log, cfg.Workers.Spawn);
  // The bridge's sides outlive the closers: deliveries still under way wait on the event API
  // side until the dispatcher is closed.
  std::shared_ptr<bridge::EtcdNetworker> bridgeSide;
  std::shared_ptr<bridge::EtcdEventApi> eventApi;
  Closers closers;

  // 3. The etcd client, shared by the bridge's two sides.
  auto etcd = bridge::MakeEtcdClient(outer, cfg);
  if (!etcd) return hx::Fail(etcd.error());

  // 4. The batch queue.
  auto queue = delivery::NewInMemory(args.networkId, delivery::kBatchQueueCapacity);
  closers.Push([queue] { (void)queue->Close(); });

  // 5. Stores.
  auto kvDb = MakeKeyValueDB(cfg, args.tenant, args.networkId);
  if (!kvDb) return hx::Fail(kvDb.error());
  closers.Push([db = *kvDb] { (void)db->Close(hx::Context::Background()); });
  auto lookupDb = MakeLookupDB(cfg, args.tenant, args.networkId);
  if (!lookupDb) return hx::Fail(lookupDb.error());
  closers.Push([db = *lookupDb] { (void)db->Close(hx::Context::Background()); });

  // 6. Report and management web server, only with a management host.
  std::shared_ptr<report::Metrics> metrics;
  std::shared_ptr<report::WebServer> server;
  if (!args.host.empty()) {
    metrics = report::NewMetrics({.network = {args.networkId, args.path, args.tenant},
                                  .config = report::NewConfig(cfg),
                                  .version = VersionText(),
                                  .refreshInterval = cfg.Report.Window.RefreshInterval,
                                  .windowSize = cfg.Report.Window.Size});
    std::vector<management::WebOption> webOptions{
        management::WithLogger(log),
        management::WithPlugin(std::make_shared<report::MetricsPlugin>(metrics))};
    if (!cfg.Report.Https.CertFile.empty() && !cfg.Report.Https.KeyFile.empty()) {
      webOptions.push_back(management::WithTLS(cfg.Report.Https.CertFile, cfg.Report.Https.KeyFile));
    }
    auto web = management::NewWeb(args.host, std::move(webOptions));
    if (!web) return hx::Fail(web.error());
    server = std::make_shared<report::WebServer>(std::move(*web));
  }

  // 7. Warm-up.
  std::shared_ptr<Warmup> warm;
  if (cfg.Warmup == "mongo") {
    auto client = createMongoClient(cfg);
    if (!client) return hx::Fail(client.error());
    auto source = std::make_shared<warmup::MongoDb>(*client, 1000, log);
    warm = std::make_shared<warmup::Warmup>(source, static_cast<int>(cfg.ItemsBatchSize), log);
  }

  // 8. Watcher.
  std::shared_ptr<hx::scanner::watcher::Metrics> watchMetrics;
  if (metrics) watchMetrics = std::make_shared<WatchMetrics>(metrics);
  auto watcher = hx::scanner::watcher::New(cfg.WatchStrategy, cfg.AdaptiveBufferSize, cfg.Workers.CatchupSpawn,
                              {.workers = pool.get(), .metrics = watchMetrics, .logger = log, .timing = {}});
  closers.Push([watcher] { (void)watcher->Close(hx::Context::Background()); });

  // 9-11. Bridge, notifier, dispatcher.
  bridgeSide =
      bridge::NewEtcdNetworker(args.networkId, args.maestroId, log, *etcd,
                               {bridge::WithClaimLeaseTTL(cfg.Lease.NetworkerClaimTTL)});
  eventApi = std::make_shared<bridge::EtcdEventApi>(*etcd, log);
  auto notifier = delivery::NewNotifier({.consumers = static_cast<int>(cfg.Notifier.Consumers.Spawn),
                                         .bufferSize = static_cast<int>(cfg.Notifier.Consumers.BufferSize),
                                         .flushInterval = std::chrono::milliseconds(200),
                                         .report = metrics,
                                         .logger = log});
  auto dispatcher = delivery::New({.retryInterval = cfg.DeliveryRetryInterval,
                                   .retries = cfg.DeliveryRetries,
                                   .report = metrics,
                                   .logger = log});
  // Deliveries still under way when the program ends are given up.
  closers.Push([dispatcher] { dispatcher->Close(); });

  // 12. The networker.
  Options o;
  o.metrics = metrics;
  o.server = server;
  o.bridge = bridgeSide;
  o.eventApi = eventApi;
  o.notifier = notifier;
  o.queue = queue;
  o.dispatcher = dispatcher;
  o.watcher = watcher;
  o.warmup = warm;
  o.kvDb = *kvDb;
  o.lookupDb = *lookupDb;
  o.workerPool = pool;
  // An attempt never outlasts the pause between attempts, so a silent instance delays the
  // batch by one period at most before the next instance is tried.
  auto attemptTimeout = cfg.DeliveryTimeout;
  if (attemptTimeout > dispatcher->RetryInterval()) {
    log.Warn("delivery timeout is longer than the retry interval, using the retry interval",
             {{"delivery-timeout", attemptTimeout},
              {"retry-interval", dispatcher->RetryInterval()}});
    attemptTimeout = dispatcher->RetryInterval();
  }
  o.subscriber = [log, attemptTimeout](bridge::EventApi& api) -> std::shared_ptr<Subscriber> {
    return delivery::NewBalancedGrpc(api, {.logger = log, .attemptTimeout = attemptTimeout});
  };
  o.logger = log;
  o.itemsBufferSize = static_cast<int>(cfg.ItemsBatchSize);
  o.notifierBufferSize = static_cast<int>(cfg.Notifier.ChanBuffer);
  o.cuckooCapacity = cfg.Filter.Capacity;
  auto networker = New(std::move(o));
  if (!networker) return hx::Fail(networker.error());

  // 13. The run.
  auto st = (*networker)->Run(outer, args.networkId, args.tenant, args.path, args.reindex);
  if (!st) log.Error("Networker run exited with an error", {{"error", st.error().message()}});
  // Deliveries still waiting or retrying use the event API side, which ends here: they are
  // given up now (their batches are lost, as at any end of the process).
  dispatcher->Close();
  return st;
}

int Main(int argc, char** argv) {
  CLI::App app{kDescription, kName};
  app.set_version_flag("-v,--version", VersionText(), "print the version");
  app.require_subcommand(0, 1);

  auto* ref = app.add_subcommand("config-ref", "prints configuration references");

  RunArgs args;
  std::string configPath = "./networker-config.yaml";
  auto* run = app.add_subcommand("run", "Start scanning and watching the network folders");
  run->add_option("-i,--id", args.networkId, "enter the network id");
  run->add_option("-c,--config", configPath, "config file path")->capture_default_str();
  run->add_option("-p,--path", args.path, "network path that we should scan and watch");
  run->add_option("-t,--tenant", args.tenant, "mongodb site tenant identifier");
  run->add_option("-m,--maestro", args.maestroId, "maestro instance id which spawned this process");
  run->add_flag("-r,--reindex", args.reindex, "force reindexing of network");
  run->add_option("--host", args.host, "http host where metrics will be exposed");

  if (auto done = config::HandleCommandLine(app, *ref, {argv + 1, argv + argc})) return *done;
  int exitCode = 0;
  auto st = RunAction(args, configPath, exitCode);
  if (!st) std::cerr << StampedLine(st.error().message()) << std::endl;
  return exitCode;
}

}  // namespace hx::scanner::networker::cmd
