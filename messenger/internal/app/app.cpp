#include "messenger/internal/app/app.h"

#include <CLI/CLI.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "messenger/internal/logging.h"
#include "messenger/internal/orchestrator/publisher.h"
#include "messenger/internal/server/grpc_server.h"
#include "messenger/internal/server/http_server.h"
#include "messenger/internal/storage/reader/mongo_reader.h"
#include "messenger/internal/storage/writer/mongo_writer.h"
#include "messenger/internal/storage/writer/writer.h"
#include "messenger/pkg/util/util.h"
#include "messenger/pkg/version/version.h"
#include "os/open_files.h"
#include "pkg/context/context.h"
#include "pkg/context/signals.h"
#include "pkg/log/init.h"
#include "pkg/pool/pool.h"
#include "pkg/queue/queue.h"
#include "pkg/service/service_program.h"

namespace hx::messenger::app {
namespace {

// Ends the process at once: the loops of a failed start hold no state worth unwinding, and the
// log lines are written through by the time this is called.
// In the Windows service the manager is told first that the service stopped (pkg/service).
[[noreturn]] void Exit(int code) { hx::service::EndProcess(code); }

[[noreturn]] void Fatal(const std::string& msg, const hx::Error& err) {
  logging::Error(msg, {{"error", err.message()}});
  Exit(1);
}

// Store jobs accepted but not yet finished, so that a stop can wait for them.
class InFlight {
 public:
  std::function<void()> Wrap(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      ++count_;
    }
    return [this, job = std::move(job)] {
      job();
      std::lock_guard lock(mu_);
      if (--count_ == 0) idle_.notify_all();
    };
  }
  // True when every job finished within `limit`.
  bool WaitIdle(std::chrono::nanoseconds limit) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, limit, [this] { return count_ == 0; });
  }
  int64_t Count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int64_t count_ = 0;  // guarded by mu_
};

struct Service {
  hx::Context root;
  std::unique_ptr<hx::Pool> pool;
  InFlight in_flight;
  std::optional<hx::mongo::Client> mongo;
  std::shared_ptr<orchestrator::Orchestrator> publisher;
  network::LiveNetworks live;
  std::shared_ptr<hx::Queue<network::Event>> network_events;
  std::shared_ptr<hx::Queue<storage::HealthCheckStatus>> statuses;
  std::shared_ptr<storage::StorageManager> storage;
  std::shared_ptr<storage::Ticker> heartbeat;
  std::vector<std::jthread> loops;
  std::unique_ptr<server::GrpcEndpoint> grpc;
  std::unique_ptr<server::HttpApi> http;
  std::mutex servers_mu;
};

// The messenger's listeners (the HTTP event API and gRPC) share what the open-file limit leaves
// after the process's own files and clients.
constexpr std::size_t kListeners = 2;

// The gRPC listener's limits, its connection cap lowered to its share of the open-file limit
// (and said so) where the limit is too low for the cap.
server::GrpcLimits GrpcLimitsForThisProcess() {
  server::GrpcLimits limits;
  const std::size_t wanted = limits.max_connections;
  limits.max_connections = hx::os::ListenerShare(wanted, kListeners);
  if (limits.max_connections < wanted) {
    logging::Warn("gRPC connection cap lowered to fit the open-file limit",
                  {{"cap", limits.max_connections},
                   {"wanted", wanted},
                   {"open-file-limit", hx::os::OpenFileLimitInForce()}});
  }
  return limits;
}

server::Submit StoreSubmitter(Service& s) {
  return [&s](std::function<void()> job) -> hx::Status {
    if (s.root.Done()) return hx::Fail(hx::kCanceled, "shutting down");
    s.pool->Submit(s.in_flight.Wrap(std::move(job)));
    return {};
  };
}

void DispatchNetworkEvents(Service& s, std::stop_token stop) {
  while (true) {
    auto ev = s.network_events->Receive(stop);
    if (!ev) return;
    auto n = ev->Get();
    auto publisher = s.publisher;
    auto* mongo = s.mongo ? &*s.mongo : nullptr;
    switch (ev->kind) {
      case network::EventKind::kCreated:
        s.pool->Submit([publisher, mongo, n] {
          if (mongo != nullptr) {
            if (auto ok = writer::EnsureExternalItemsIndex(*mongo, n.tenant); !ok) {
              logging::Error("failed to ensure external_items index",
                             {{"tenant", n.tenant}, {"error", ok.error().message()}});
            }
          }
          if (auto ok = publisher->RegisterNetwork(n); !ok) {
            logging::Error("failed to register network", {{"error", ok.error().message()}});
          }
        });
        break;
      case network::EventKind::kDeleted:
        logging::Info("Detected network deletion", {{"network-id", n.network_id}});
        s.pool->Submit([publisher, n] {
          if (auto ok = publisher->RemoveNetwork(n); !ok) {
            logging::Error("failed to remove network", {{"error", ok.error().message()}});
          }
        });
        break;
      case network::EventKind::kReindex:
        logging::Info("Detected network reindex request", {{"network-id", n.network_id}});
        s.pool->Submit([publisher, n] {
          if (auto ok = publisher->ReindexNetwork(n); !ok) {
            logging::Error("failed to register network for reindex",
                           {{"error", ok.error().message()}});
          }
        });
        break;
    }
  }
}

hx::Status ConnectMongo(const config::Config& c, Service& s) {
  hx::mongo::ClientOptions options;
  options.uri = c.services.mongodb.addr;
  if (!c.services.mongodb.username.empty() && !c.services.mongodb.password.empty()) {
    options.username = c.services.mongodb.username;
    options.password = c.services.mongodb.password;
  }
  auto client = hx::mongo::Client::Connect(options);
  if (!client) return hx::Fail(hx::join(client.error(), "failed to connect to database"));
  if (auto ping = client->Ping(std::chrono::seconds(5)); !ping) {
    return hx::Fail(hx::join(ping.error(), "failed to ping database"));
  }
  s.mongo = std::move(*client);
  return {};
}

// The start-up sequence; returns when the service is up and registered.
void Run(const config::Config& c, Service& s) {
  s.pool = hx::NewPool(s.root, hx::log::Default(), c.max_workers);

  if (c.storage.reader.model == "mongodb" || c.storage.writer.model == "mongodb") {
    if (auto ok = ConnectMongo(c, s); !ok) Fatal("failed to create mongodb connection", ok.error());
  }

  orchestrator::EtcdOptions etcd_options;
  etcd_options.on_fatal = [] { Exit(1); };
  auto publisher = orchestrator::New(c, etcd_options);
  if (!publisher) Fatal("failed to create orchestrator", publisher.error());
  s.publisher = *publisher;

  // The long-lived loops run on threads of their own, so they never hold the pool's workers.
  s.network_events = std::make_shared<hx::Queue<network::Event>>(100);
  s.loops.emplace_back([&s](std::stop_token stop) { DispatchNetworkEvents(s, stop); });

  s.statuses = std::make_shared<hx::Queue<storage::HealthCheckStatus>>(10);
  s.loops.emplace_back([&s](std::stop_token stop) {
    while (auto st = s.statuses->Receive(stop)) {
      if (st->status) continue;
      logging::Error("service is unhealthy",
                     {{"service", st->service_name},
                      {"error", st->error ? st->error->message() : std::string()}});
    }
  });

  std::shared_ptr<storage::StorageReader> reader;
  if (c.storage.reader.model == "mongodb") {
    reader = reader::NewMongoReader(*s.mongo, &s.live, std::chrono::seconds(c.storage.reader.timeout));
  } else {
    reader = reader::NewNoopReader();
  }
  auto send_network_event = [&s](const network::Event& e) {
    (void)s.network_events->Send(e, s.root.Token());
  };
  if (auto ok = reader->InitialScan(s.live, send_network_event); !ok) {
    Fatal("failed initial network scan", ok.error());
  }
  if (auto ok = s.publisher->ClearDeletedNetworks(s.live); !ok) {
    logging::Error("failed to clear deleted networks", {{"error", ok.error().message()}});
  }
  auto network_ticks = std::make_shared<storage::Ticker>(std::chrono::seconds(c.storage.reader.network.ttl));
  s.loops.emplace_back([&s, reader, network_ticks, send_network_event](std::stop_token stop) {
    if (auto ok = reader->Watch(s.live, *network_ticks, send_network_event, stop); !ok) {
      Fatal("failed to scan", ok.error());
    }
  });

  std::shared_ptr<storage::StorageWriter> base;
  if (c.storage.writer.model == "stdout") {
    base = writer::NewStdOutWriter();
  } else if (c.storage.writer.model == "mongodb") {
    base = std::make_shared<writer::MongoWriter>(*s.mongo, &s.live,
                                                 std::chrono::seconds(c.storage.writer.timeout));
  } else {
    base = writer::NewNoopWriter();
  }
  auto chain = writer::NewChunkWriter(
      writer::NewRetryWriter(base, c.storage.writer.max_retry,
                             std::chrono::seconds(c.storage.writer.retry_interval)),
      c.storage.writer.chunk_size);
  s.storage = storage::NewStorageService(reader, chain);
  s.heartbeat = std::make_shared<storage::Ticker>(std::chrono::seconds(c.storage.heartbeat.ttl));
  s.storage->HealthCheck(
      [&s](const storage::HealthCheckStatus& st) { (void)s.statuses->Send(st, s.root.Token()); },
      s.heartbeat, s.root.Token());

  // HTTP API: its failure leaves the rest running.
  logging::Info("starting HTTP/S server", {{"addr", c.server.http.addr}});
  auto http = server::HttpApi::Start(c, s.storage, nullptr, StoreSubmitter(s));
  if (!http) {
    logging::Error("failed to start HTTP/S server", {{"error", http.error().message()}});
  } else if (*http) {
    std::lock_guard lock(s.servers_mu);
    s.http = std::move(*http);
    s.loops.emplace_back([&s](std::stop_token) {
      if (auto ok = s.http->Serve(); !ok) {
        logging::Error("failed to start HTTP/S server", {{"error", ok.error().message()}});
      }
    });
  }

  logging::Info("starting gRPC server", {{"addr", c.server.grpc.addr}});
  auto grpc = server::GrpcEndpoint::Start(c, s.storage, StoreSubmitter(s), GrpcLimitsForThisProcess());
  bool listening = false;
  if (!grpc) {
    logging::Error("failed to start gRPC server", {{"error", grpc.error().message()}});
  } else {
    std::lock_guard lock(s.servers_mu);
    s.grpc = std::move(*grpc);
    listening = s.grpc->Serving();
  }

  hx::SleepFor(s.root.Token(), std::chrono::seconds(3));
  if (!c.server.grpc.addr.empty() && !listening) {
    // Advertising an address nobody listens on would send every networker's events into the
    // void: without a working gRPC service this node stays unregistered.
    logging::Error("failed register events api instance",
                   {{"error", "gRPC server is not listening on " + c.server.grpc.addr}});
    return;
  }
  logging::Info("Node ready, connecting to orchestrator", {{"type", c.orchestrator}});
  if (auto ok = s.publisher->Connect(s.root.Token(), c.server.grpc.addr, c.server.grpc.auth.token);
      !ok) {
    Fatal("failed register events api instance", ok.error());
  }
}

// A stop signal: no new events are taken, those already acknowledged are stored (within
// kShutdownDrain), and the process ends with 0.
[[noreturn]] void Shutdown(Service* s) {
  logging::Info("Shutting down server", {});
  if (s != nullptr) {
    {
      std::lock_guard lock(s->servers_mu);
      if (s->grpc) s->grpc->Shutdown();
      if (s->http) s->http->Stop();
    }
    if (!s->in_flight.WaitIdle(kShutdownDrain)) {
      logging::Error("events still being stored at shutdown",
                     {{"events", s->in_flight.Count()}});
    }
  }
  // The process ends at once: the log is set aside here, not left to the log's own listener.
  hx::log::SetAsideLogs();
  Exit(0);
}

// Long options may be written with one dash ("-config"), as the service manager passes them.
std::vector<std::string> NormalizeArgs(int argc, char** argv) {
  static const std::set<std::string> kLong = {
      "config", "organization", "org", "host", "start-date", "sd", "duration", "dur", "ca",
      "rsa-bits", "rsa", "ecdsa-curve", "ecdsa", "ed25519", "ed", "output", "out", "help",
      "version"};
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.size() > 2 && a[0] == '-' && a[1] != '-') {
      std::string name = a.substr(1, a.find('=') == std::string::npos ? std::string::npos
                                                                       : a.find('=') - 1);
      if (kLong.count(name) != 0) a = "-" + a;
    }
    out.push_back(a);
  }
  std::reverse(out.begin(), out.end());  // CLI11 takes the arguments last first
  return out;
}

}  // namespace

int Main(int argc, char** argv) {
  // Signals are taken from the very start; until the service exists a signal just ends it.
  auto signals = std::make_shared<hx::SignalWaiter>(std::vector<int>{SIGHUP, SIGINT, SIGTERM, SIGQUIT});
  std::atomic<Service*> service{nullptr};
  std::jthread signal_thread([signals, &service](std::stop_token stop) {
    if (signals->Wait(stop)) Shutdown(service.load());
  });

  CLI::App app{"Use this service to improve the network folder performance by synchronizing the "
               "external network with the Harbex server",
               "messenger"};
  app.set_version_flag("--version", "messenger version " + version::Full());
  app.require_subcommand(1);
  std::string config_path = "config.yaml";
  auto* run = app.add_subcommand("run", "Start the messenger service");
  run->add_option("--config,-c", config_path, "config file path");
  auto* util_cmd = app.add_subcommand("util", "Utility commands");
  util_cmd->require_subcommand(1);
  auto* token = util_cmd->add_subcommand("token", "Generate HTTP access token");
  token->alias("t");
  auto* cert = util_cmd->add_subcommand("certificate", "Generate a self-signed certificate");
  cert->alias("cert");
  util::CertificateOptions co;
  cert->add_option("--organization,--org", co.organization, "Organization name")->required();
  cert->add_option("--host", co.host,
                   "Comma-separated hostnames and IPs to generate a certificate for")
      ->required();
  cert->add_option("--start-date,--sd", co.start_date,
                   "Creation date formatted as Jan 1 15:04:05 2011");
  cert->add_option("--duration,--dur", co.duration, "Duration that certificate is valid for")
      ->capture_default_str();
  cert->add_option("--ca", co.ca, "Whether this cert should be its own Certificate Authority")
      ->capture_default_str();
  cert->add_option("--rsa-bits,--rsa", co.rsa_bits,
                   "Size of RSA key to generate. Ignored if --ecdsa-curve is set")
      ->capture_default_str();
  cert->add_option("--ecdsa-curve,--ecdsa", co.ecdsa_curve,
                   "ECDSA curve to use to generate a key. Valid values are P224, P256, P384, P521");
  cert->add_option("--ed25519,--ed", co.ed25519, "Generate an Ed25519 key")->capture_default_str();
  cert->add_option("--output,--out", co.output,
                   "Output folder for the certificate and key files. If not set, the current "
                   "directory is used");

  try {
    app.parse(NormalizeArgs(argc, argv));
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : 1;
  }

  if (token->parsed()) return util::RunToken(std::cout, std::cerr);
  if (cert->parsed()) {
    if (auto ok = util::GenerateCertificates(co, std::cerr); !ok) {
      std::cerr << util::DateTimePrefix() << ok.error().message() << "\n";
      return 1;
    }
    return 0;
  }

  auto c = config::New(config_path);
  if (!c) {
    std::cerr << util::DateTimePrefix() << c.error().message() << "\n";
    return 1;
  }
  static Service s;
  hx::log::Config log_config{c->log.level, c->log.stdout_, c->log.path, c->log.filename};
  if (auto logger = hx::log::InitLogger(s.root, version::kRelease, log_config); !logger) {
    std::cerr << util::DateTimePrefix() << logger.error().message() << "\n";
    return 1;
  }
  logging::Info("Starting application...",
                {{"config-file", config_path}, {"version", version::Full()}});
  logging::Info(hx::os::DescribeOpenFileLimit(hx::os::RaiseOpenFileLimit()), {});
  service.store(&s);
  Run(*c, s);
  signal_thread.join();  // serves until a stop signal ends the process
  return 0;
}

}  // namespace hx::messenger::app
