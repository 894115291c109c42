// End to end: the Network Share Scanner's three programs on one machine. A MongoDB `externals`
// record (with the `sites` record of its tenant) names a folder; the messenger publishes it in
// etcd; of two maestro nodes the leader assigns it; the owner starts a real networker on the
// folder. Killing the owner moves the network to the other node after the grace period.
//
// etcd is a private server (the maestro's keys are shared by every node that sees them);
// MongoDB and memcached are the shared test servers, with a tenant of this test's own.
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <thread>

#include "pkg/http/server/testing/hostile_checks.h"
#include "pkg/mongo/client.h"
#include "pkg/testenv/private_servers.h"
#include "scanner/bridge/etcd_networker.h"
#include "scanner/maestro/conductor/conductor.h"
#include "scanner/maestro/testing.h"

extern char** environ;

namespace hx::scanner::maestro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hx::mongo::Document;
using testing::Eventually;

// The messenger takes tokens of 64 characters or more.
const std::string kToken(64, 'k');

hx::mongo::ClientOptions Options(const std::string& uri) {
  hx::mongo::ClientOptions o;
  o.uri = uri;
  return o;
}

// Samples, until it is destroyed, the most processes that `count` found at once.
class Census {
 public:
  explicit Census(std::function<int()> count)
      : thread_([this, count = std::move(count)](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const int n = count();
            int seen = most_.load();
            while (n > seen && !most_.compare_exchange_weak(seen, n)) {
            }
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  int Most() const { return most_.load(); }

 private:
  std::atomic<int> most_{0};
  std::jthread thread_;
};

// The share's entries: the folder docs, its five files and readme.txt.
constexpr size_t kShareEntries = 7;

class ScannerEndToEnd : public testing::PrivateEtcd {
 protected:
  void SetUp() override {
    HX_REQUIRE_SERVER(mongo, "HX_TEST_MONGO");
    HX_REQUIRE_SERVER(memcached, "HX_TEST_MEMCACHED");
    mongoUri_ = mongo;
    PrivateEtcd::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    tenant_ = hx::testenv::UniqueName("e2e");
    for (char& c : tenant_) {
      if (c == '-') c = '_';
    }
    auto client = hx::mongo::Client::Connect(Options(mongo));
    ASSERT_TRUE(client) << client.error().message();
    mongo_.emplace(*client);
    dir_ = fs::temp_directory_path() / hx::testenv::UniqueName("hx-scanner-e2e");
    fs::create_directories(dir_ / "share" / "docs");
    for (int i = 0; i < 5; ++i) std::ofstream(dir_ / "share" / "docs" / ("f" + std::to_string(i))) << i;
    std::ofstream(dir_ / "share" / "readme.txt") << "hello";

    memcached_ = memcached;
    WriteConfigs({});
  }

  // The leases of the scanner's programs. Short by default, so that a lost node is noticed soon;
  // a test that restarts etcd gives them room for the restart.
  struct Ttls {
    const char* claim = "2s";
    const char* node = "2s";
    const char* election = "2s";
  };
  void WriteConfigs(const Ttls& ttls) {
    const int grpcPort = *FreePort();
    // The system may pick a port it has just given out again: the messenger's two servers must
    // not be given one port (its networkers' gRPC calls then reach the HTTP server).
    int httpPort = *FreePort();
    for (int i = 0; httpPort == grpcPort && i < 100; ++i) httpPort = *FreePort();
    std::ofstream(dir_ / "messenger.yaml")
        << "max_workers: 2\n"
        << "log: {level: debug, path: " << (dir_ / "logs").string() << ", filename: messenger.json}\n"
        << "server:\n"
        << "  grpc: {addr: 127.0.0.1:" << grpcPort << ", auth: {token: " << kToken << "}}\n"
        << "  http: {addr: 127.0.0.1:" << httpPort << ", threshold: 100, auth: {token: " << kToken
        << "}}\n"
        << "orchestrator: etcd\n"
        << "services:\n"
        << "  memcache: {servers: [" << memcached_ << "]}\n"
        << "  mongodb: {addr: \"" << mongoUri_ << "\"}\n"
        << "  etcd: {endpoints: [" << endpoint_ << "]}\n"
        << "storage:\n"
        << "  reader: {network: {ttl: 1}}\n"
        << "  writer: {retry_interval: 1, max_retry: 2}\n";
    std::ofstream(dir_ / "networker.yaml")
        << "store: memory\nwarmup: skip\nwatch_strategy: polling\n"
        << "lease: {networker_claim_ttl: " << ttls.claim << "}\n"
        << "mongo: {addr: \"" << mongoUri_ << "\"}\n"
        << "log: {level: debug, path: " << (dir_ / "logs").string() << ", filename: networker.json}\n"
        << "etcd: {endpoints: [" << endpoint_ << "]}\n";
    std::ofstream(dir_ / "maestro.yaml")
        << "startup: {max_wait: 1s, min_nodes: 1}\n"
        << "reassign: {grace_period: 3s}\n"
        << "lease: {node_ttl: " << ttls.node << ", election_ttl: " << ttls.election << "}\n"
        << "spawn_retry: {delay: 1s, attempts: 5}\n"
        << "log: {level: debug, path: " << (dir_ / "logs").string() << ", filename: log.json}\n"
        << "networker: {bin_path: " << HX_NETWORKER_BINARY
        << ", config_path: " << (dir_ / "networker.yaml").string() << "}\n"
        << "etcd: {endpoints: [" << endpoint_ << "]}\n";
  }

  // Moves the programs to a MongoDB-wire server of the test's own: the messenger publishes the
  // folders of every site it finds, so on the shared server it would also start networkers for
  // the folders that other tests on the machine seed meanwhile.
  void UsePrivateMongo(const Ttls& ttls) {
    ASSERT_TRUE(ownServers_.Start("mongo")) << ownServers_.Output();
    mongoUri_ = ownServers_.Env("HX_TEST_MONGO");
    auto client = hx::mongo::Client::Connect(Options(mongoUri_));
    ASSERT_TRUE(client) << client.error().message();
    mongo_.emplace(*client);
    WriteConfigs(ttls);
  }

  void TearDown() override {
    for (auto& [name, pid] : pids_) {
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
    if (mongo_) {
      (void)mongo_->database("nelvorclouddb_" + tenant_).Drop();
      (void)mongo_->database("nelvorstoragedb_" + tenant_).Drop();
      DeleteSite();
    }
    if (HasFailure()) {
      std::error_code ec;
      for (const auto& f : fs::recursive_directory_iterator(dir_ / "logs", ec)) {
        if (!f.is_regular_file()) continue;
        std::ifstream in(f.path());
        std::cerr << "== " << fs::relative(f.path(), dir_ / "logs").string() << "\n" << in.rdbuf();
      }
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void DeleteSite() {
    mongoc_client_t* c = mongoc_client_new(mongoUri_.c_str());
    if (c == nullptr) return;
    mongoc_collection_t* sites = mongoc_client_get_collection(c, "nelvorsettings", "sites");
    bson_t* filter = BCON_NEW("name", BCON_UTF8(tenant_.c_str()));
    mongoc_collection_delete_many(sites, filter, nullptr, nullptr, nullptr);
    bson_destroy(filter);
    mongoc_collection_destroy(sites);
    mongoc_client_destroy(c);
  }

  // Adds an indexed external over `folder` (the share by default), with the site record of the
  // tenant the first time; returns its id.
  std::string SeedExternal(const fs::path& folder = {}) {
    if (!seeded_) {
      EXPECT_TRUE(mongo_->collection("nelvorsettings", "sites")
                      .InsertOne(Document().Append("name", tenant_)));
      seeded_ = true;
    }
    auto id = hx::mongo::ObjectId::New();
    EXPECT_TRUE(mongo_->collection("nelvorclouddb_" + tenant_, "externals")
                    .InsertOne(Document()
                                   .Append("_id", id)
                                   .Append("type", int32_t{0})
                                   .Append("realtimeindexing", "1")
                                   .Append("location", (folder.empty() ? dir_ / "share" : folder).string())
                                   .Append("realtimeindexingts", int32_t{3})));
    return id.ToHex();
  }

  void Launch(const std::string& name, std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    pids_[name] = pid;
  }
  // A node with a log folder of its own (logs/<id>): two processes that rotate one log file
  // would lose each other's lines.
  void LaunchMaestro(const std::string& id) {
    std::ifstream in(dir_ / "maestro.yaml");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string logs = (dir_ / "logs").string() + ",";
    text.replace(text.find(logs), logs.size(), (dir_ / "logs" / id).string() + ",");
    const fs::path config = dir_ / ("maestro-" + id + ".yaml");
    std::ofstream(config) << text;
    Launch(id, {HX_MAESTRO_BINARY, "start", "-id", id, "-config", config.string()});
  }
  std::string Claim(const std::string& network) {
    auto got = client_->Get(bridge::ClaimKey(network));
    return got && !got->kvs.empty() ? got->kvs.front().value : "";
  }

  // How often each entry of the share came as a SCAN item in the messenger's jobs, by full path
  // (the networker reports paths in their Windows form).
  std::map<std::string, int> Scanned() {
    std::string share = (dir_ / "share").string() + "/";
    std::replace(share.begin(), share.end(), '/', '\\');
    std::map<std::string, int> out;
    for (const auto& [item, times] : Stored()) {
      if (item.second == 0 && item.first.starts_with(share)) out[item.first] += times;
    }
    return out;
  }
  // Every item in the messenger's jobs: how often each (full path, action) came.
  std::map<std::pair<std::string, int>, int> Stored() {
    std::map<std::pair<std::string, int>, int> out;
    auto cursor =
        mongo_->collection("nelvorclouddb_" + tenant_, "background_event_api_queue").Find(Document());
    if (!cursor) return out;
    for (const auto& doc : *cursor) {
      if (!doc) continue;
      auto items = doc->GetArray("apiparam.event.items");
      if (!items) continue;
      for (auto el : *items) {
        auto item = el.AsDocument();
        if (!item) continue;
        ++out[{std::string(item->GetString("fullpath").value_or("")),
               item->GetInt32("action").value_or(-1)}];
      }
    }
    return out;
  }
  // What the jobs hold, for a failure's message.
  std::string StoredText() {
    std::string out;
    for (const auto& [item, times] : Stored()) {
      out += std::to_string(item.second) + " " + item.first + " x" + std::to_string(times) + "\n";
    }
    return out;
  }
  // Whether an item whose path ends in `name` is in a job (any action).
  bool Delivered(const std::string& name) {
    for (const auto& [item, times] : Stored()) {
      if (item.first.ends_with(name)) return true;
    }
    return false;
  }
  // The networker processes that run for `network` (their command line names it): each one's
  // pid and arguments.
  static std::vector<std::pair<pid_t, std::vector<std::string>>> Networkers(
      const std::string& network) {
    std::vector<std::pair<pid_t, std::vector<std::string>>> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      // Read with read(2): a process that ends meanwhile makes the read fail, which a stream
      // would report by throwing.
      std::string all;
      const int fd = ::open((e.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char buf[4096];
      for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, size_t(got));
      ::close(fd);
      std::vector<std::string> args;
      for (size_t at = 0; at < all.size();) {
        size_t end = all.find('\0', at);
        if (end == std::string::npos) end = all.size();
        args.push_back(all.substr(at, end - at));
        at = end + 1;
      }
      if (!args.empty() && args[0] == HX_NETWORKER_BINARY &&
          std::find(args.begin(), args.end(), network) != args.end()) {
        out.emplace_back(static_cast<pid_t>(std::atol(e.path().filename().c_str())),
                         std::move(args));
      }
    }
    return out;
  }
  static int NetworkerProcesses(const std::string& network) {
    return static_cast<int>(Networkers(network).size());
  }
  std::optional<hx::etcd::KeyValue> ClaimRecord(const std::string& network) {
    auto got = client_->Get(bridge::ClaimKey(network));
    if (!got || got->kvs.empty()) return std::nullopt;
    return got->kvs.front();
  }
  int64_t Count(const std::string& prefix) {
    auto got = client_->Get(prefix, {.prefix = true, .count_only = true});
    return got ? got->count : -1;
  }
  // The exit status of `name` once it ends by itself (-1 when it runs on after `limit`).
  int Ended(const std::string& name, std::chrono::seconds limit) {
    int status = 0;
    if (!Eventually([&] { return ::waitpid(pids_[name], &status, WNOHANG) == pids_[name]; }, limit)) {
      return -1;
    }
    pids_[name] = 0;
    return status;
  }

  // On a MongoDB-wire server of the test's own, with leases `ttls`: seeds the share as `network`,
  // starts counting its networkers (census_), starts the messenger and the nodes node-a and
  // node-b, and waits until the network is assigned (to `owner`), claimed by the owner's
  // networker and its share scanned.
  void StartScanning(const Ttls& ttls, std::string& network, std::string& owner) {
    UsePrivateMongo(ttls);
    if (HasFatalFailure()) return;
    network = SeedExternal();
    census_.emplace([this, network] { return NetworkerProcesses(network); });
    Launch("messenger", {HX_MESSENGER_BINARY, "run", "-config", (dir_ / "messenger.yaml").string()});
    LaunchMaestro("node-a");
    LaunchMaestro("node-b");
    ASSERT_TRUE(Eventually([&] { return Owner(network) != ""; }, 60s));
    owner = Owner(network);
    ASSERT_TRUE(Eventually([&] { return Claim(network) == owner; }, 60s)) << Claim(network);
    ASSERT_TRUE(Eventually([&] { return Scanned().size() == kShareEntries; }, 60s))
        << StoredText();
  }

  std::string mongoUri_;
  std::string memcached_;
  std::string tenant_;
  std::optional<hx::mongo::Client> mongo_;
  fs::path dir_;
  std::map<std::string, pid_t> pids_;
  bool seeded_ = false;
  std::optional<Census> census_;
  hx::testenv::PrivateServers ownServers_;  // last: stopped after TearDown
};

TEST_F(ScannerEndToEnd, TheLeaderAssignsTheFolderAndItMovesWhenItsNodeDies) {
  const std::string network = SeedExternal();
  Launch("messenger", {HX_MESSENGER_BINARY, "run", "-config", (dir_ / "messenger.yaml").string()});
  LaunchMaestro("node-a");
  LaunchMaestro("node-b");

  // Published by the messenger, assigned by the leader, claimed by the owner's networker.
  ASSERT_TRUE(Eventually([&] { return Owner(network) != ""; }, 60s));
  const std::string owner = Owner(network);
  ASSERT_TRUE(owner == "node-a" || owner == "node-b") << owner;
  ASSERT_TRUE(Eventually([&] { return Claim(network) == owner; }, 60s)) << Claim(network);

  // The owner dies, and its networker with it: the other node takes the network over.
  const std::string other = owner == "node-a" ? "node-b" : "node-a";
  ::kill(pids_[owner], SIGKILL);
  ::waitpid(pids_[owner], nullptr, 0);
  pids_[owner] = 0;
  ASSERT_TRUE(Eventually([&] { return Owner(network) == other; }, 60s)) << Owner(network);
  ASSERT_TRUE(Eventually([&] { return Claim(network) == other; }, 60s)) << Claim(network);

  // A stop signal ends the surviving node with status 0.
  ::kill(pids_[other], SIGTERM);
  int status = 0;
  ::waitpid(pids_[other], &status, 0);
  pids_[other] = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// etcd stops cleanly and starts again under a running cluster whose leases outlast the restart.
// Every program goes on as it was: the networker keeps its claim (the same one: no second run,
// so no second scan), the nodes their registrations, candidacies and assignment, the messenger
// its record. A file made after the restart is delivered, and a folder published after it is
// assigned and claimed. Of what was scanned, nothing is lost and nothing comes twice.
TEST_F(ScannerEndToEnd, AnEtcdRestartLosesNothingAndScansNothingTwice) {
  std::string network, owner;
  StartScanning({.claim = "10s", .node = "10s", .election = "10s"}, network, owner);
  if (HasFatalFailure()) return;
  const auto claim = ClaimRecord(network);
  ASSERT_TRUE(claim);
  ASSERT_EQ(Count(std::string(kEventApiNodesPrefix)), 1);
  ASSERT_TRUE(Eventually([&] { return Count(std::string(kElectionPrefix)) == 2; }));

  const auto faulted = std::chrono::steady_clock::now();
  ASSERT_FALSE(server_.Restart(hx::etcd::testing::Answers).empty()) << "etcd did not come back";
  std::ofstream(dir_ / "share" / "after-restart.txt") << "after";
  ASSERT_TRUE(Eventually([&] { return Delivered("\\after-restart.txt"); }, 90s))
      << "a file made after the restart was not delivered";
  const std::chrono::duration<double> recovered = std::chrono::steady_clock::now() - faulted;

  fs::create_directories(dir_ / "second");
  std::ofstream(dir_ / "second" / "s.txt") << "s";
  const std::string second = SeedExternal(dir_ / "second");
  ASSERT_TRUE(Eventually([&] { return Owner(second) != "" && Claim(second) == Owner(second); }, 60s))
      << "the folder published after the restart: owner " << Owner(second) << ", claim "
      << Claim(second);
  EXPECT_TRUE(Eventually([&] { return Delivered("\\s.txt"); }, 60s));

  const auto after = ClaimRecord(network);
  ASSERT_TRUE(after) << "the claim is gone";
  EXPECT_EQ(after->create_revision, claim->create_revision) << "the network was claimed anew";
  EXPECT_EQ(after->value, owner);
  EXPECT_EQ(Owner(network), owner);
  EXPECT_EQ(Count(std::string(kEventApiNodesPrefix)), 1);
  EXPECT_EQ(Count(std::string(kElectionPrefix)), 2);
  EXPECT_EQ(census_->Most(), 1) << "networkers for one network at once";
  const auto scanned = Scanned();
  int duplicates = 0;
  for (const auto& [path, times] : scanned) duplicates += times - 1;
  EXPECT_EQ(scanned.size(), kShareEntries) << "entries lost";
  EXPECT_EQ(duplicates, 0) << "entries scanned twice";
  RecordProperty("recovery_seconds", std::to_string(recovered.count()));
  std::cout << "etcd restart: scanned " << scanned.size() << " of " << kShareEntries
            << ", duplicates " << duplicates << ", recovered in " << recovered.count() << " s\n";
}

// The management servers of a running node and of the networker it starts (the node's serves its
// report as well) stay within their bounds under hostile clients: endless heads and chunked
// bodies cost each program little memory and end in a closed connection, and slow clients leave
// room for an ordinary request.
TEST_F(ScannerEndToEnd, TheManagementServersHoldUpAgainstHostileClients) {
  UsePrivateMongo({});
  if (HasFatalFailure()) return;
  std::ofstream(dir_ / "maestro.yaml", std::ios::app) << "report: {host: 127.0.0.1}\n";
  const std::string network = SeedExternal();
  Launch("messenger", {HX_MESSENGER_BINARY, "run", "-config", (dir_ / "messenger.yaml").string()});
  const int reportPort = *FreePort();
  Launch("node-a", {HX_MAESTRO_BINARY, "start", "-id", "node-a", "-port",
                    std::to_string(reportPort), "-config", (dir_ / "maestro.yaml").string()});
  ASSERT_TRUE(Eventually([&] { return Claim(network) == "node-a"; }, 60s)) << Claim(network);
  std::vector<std::pair<pid_t, std::vector<std::string>>> networkers;
  ASSERT_TRUE(Eventually([&] { return (networkers = Networkers(network)).size() == 1; }, 30s));
  const auto& args = networkers.front().second;
  const auto host = std::find(args.begin(), args.end(), "--host");
  ASSERT_TRUE(host != args.end() && host + 1 != args.end()) << "the networker got no --host";
  const int networkerPort = std::atoi((host + 1)->substr((host + 1)->rfind(':') + 1).c_str());
  ASSERT_GT(networkerPort, 0) << *(host + 1);
  ASSERT_TRUE(Eventually(
      [&] {
        return hx::http::testing::GetStatus(networkerPort, "/check/ping", 2s) == 200 &&
               hx::http::testing::GetStatus(reportPort, "/metrics/", 2s) == 200;
      },
      30s))
      << "the management servers do not answer";

  {
    SCOPED_TRACE("the node's report server");
    hx::http::testing::ExpectHoldsUpAgainstHostileClients({.port = reportPort,
                                                           .get_path = "/metrics/",
                                                           .post_path = "/check/ping",
                                                           .headers = {},
                                                           .pid = pids_["node-a"]});
  }
  {
    SCOPED_TRACE("the networker's management server");
    hx::http::testing::ExpectHoldsUpAgainstHostileClients(
        {.port = networkerPort, .headers = {}, .pid = networkers.front().first});
  }
  EXPECT_EQ(Networkers(network).size(), 1u) << "the networker did not run on";
}

enum class Lost { kNodeLease, kClaimLease };

class LeaseLoss : public ScannerEndToEnd, public ::testing::WithParamInterface<Lost> {};

// etcd drops a lease under the running cluster: the owner node's (its key goes, so the node ends
// and its service manager, here the test, starts it again) or the networker's claim (the run
// ends). The network comes back: claimed anew by a networker of its owner, which delivers what
// changes afterwards; never two networkers for it at once. The new run scans the share again.
TEST_P(LeaseLoss, TheNetworkComesBackWithOneNetworkerAtATime) {
  std::string network, owner;
  StartScanning({}, network, owner);
  if (HasFatalFailure()) return;
  const auto claim = ClaimRecord(network);
  ASSERT_TRUE(claim);
  const auto before = Scanned();

  const auto faulted = std::chrono::steady_clock::now();
  if (GetParam() == Lost::kNodeLease) {
    auto node = client_->Get(bridge::MaestroNodeKey(owner));
    ASSERT_TRUE(node && node->kvs.size() == 1u);
    ASSERT_TRUE(client_->Revoke(node->kvs[0].lease));
    const int status = Ended(owner, 30s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "the node runs on: " << status;
    LaunchMaestro(owner);
  } else {
    ASSERT_TRUE(client_->Revoke(claim->lease));
  }
  // Back: a new claim, by the owner's networker, made after the owner (re-)registered, so not
  // the claim of a networker started while the node had no key, which ends at once.
  ASSERT_TRUE(Eventually([&] {
    const auto now = ClaimRecord(network);
    const std::string holder = Owner(network);
    const auto node = client_->Get(bridge::MaestroNodeKey(holder));
    return now && now->create_revision != claim->create_revision && now->value == holder && node &&
           node->kvs.size() == 1 && now->create_revision > node->kvs[0].create_revision &&
           NetworkerProcesses(network) == 1;
  }, 90s)) << "claim " << Claim(network) << ", owner " << Owner(network);
  const std::chrono::duration<double> recovered = std::chrono::steady_clock::now() - faulted;
  std::ofstream(dir_ / "share" / "after-loss.txt") << "after";
  EXPECT_TRUE(Eventually([&] { return Delivered("\\after-loss.txt"); }, 60s))
      << "a file made after the new claim was not delivered";

  EXPECT_EQ(census_->Most(), 1) << "networkers for one network at once";
  const auto scanned = Scanned();
  int duplicates = 0;
  size_t kept = 0;
  for (const auto& [path, times] : scanned) duplicates += times - 1;
  for (const auto& [path, times] : before) kept += scanned.contains(path) ? 1 : 0;
  EXPECT_EQ(kept, kShareEntries) << "entries lost\n" << StoredText();
  RecordProperty("recovery_seconds", std::to_string(recovered.count()));
  std::cout << (GetParam() == Lost::kNodeLease ? "node" : "claim") << " lease lost: scanned "
            << kept << " of " << kShareEntries << ", duplicates (the new run's scan) "
            << duplicates << ", claimed again in " << recovered.count() << " s\n";
}

INSTANTIATE_TEST_SUITE_P(Outages, LeaseLoss, ::testing::Values(Lost::kNodeLease, Lost::kClaimLease),
                         [](const ::testing::TestParamInfo<Lost>& info) {
                           return info.param == Lost::kNodeLease ? "NodeLease" : "ClaimLease";
                         });

}  // namespace
}  // namespace hx::scanner::maestro
