// End to end: the Network Share Scanner's three programs on one machine. A MongoDB `externals`
// record (with the `sites` record of its tenant) names a folder; the messenger publishes it in
// etcd; of two maestro nodes the leader assigns it; the owner starts a real networker on the
// folder. Killing the owner moves the network to the other node after the grace period.
//
// etcd is a private server (the maestro's keys are shared by every node that sees them);
// MongoDB and memcached are the shared test servers, with a tenant of this test's own.
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/mongo/client.h"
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

constexpr const char* kToken = "e2e-token";

hx::mongo::ClientOptions Options(const std::string& uri) {
  hx::mongo::ClientOptions o;
  o.uri = uri;
  return o;
}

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

    auto grpcPort = *FreePort();
    auto httpPort = *FreePort();
    std::ofstream(dir_ / "messenger.yaml")
        << "max_workers: 2\n"
        << "log: {level: debug, path: " << (dir_ / "logs").string() << ", filename: messenger.json}\n"
        << "server:\n"
        << "  grpc: {addr: 127.0.0.1:" << grpcPort << ", auth: {token: " << kToken << "}}\n"
        << "  http: {addr: 127.0.0.1:" << httpPort << ", threshold: 100, auth: {token: " << kToken
        << "}}\n"
        << "orchestrator: etcd\n"
        << "services:\n"
        << "  memcache: {servers: [" << memcached << "]}\n"
        << "  mongodb: {addr: \"" << mongo << "\"}\n"
        << "  etcd: {endpoints: [" << endpoint_ << "]}\n"
        << "storage:\n"
        << "  reader: {network: {ttl: 1}}\n"
        << "  writer: {retry_interval: 1, max_retry: 2}\n";
    std::ofstream(dir_ / "networker.yaml")
        << "store: memory\nwarmup: skip\nwatch_strategy: polling\n"
        << "lease: {networker_claim_ttl: 2s}\n"
        << "mongo: {addr: \"" << mongo << "\"}\n"
        << "log: {level: debug, path: " << (dir_ / "logs").string() << ", filename: networker.json}\n"
        << "etcd: {endpoints: [" << endpoint_ << "]}\n";
    std::ofstream(dir_ / "maestro.yaml")
        << "startup: {max_wait: 1s, min_nodes: 1}\n"
        << "reassign: {grace_period: 3s}\n"
        << "lease: {node_ttl: 2s, election_ttl: 2s}\n"
        << "spawn_retry: {delay: 1s, attempts: 5}\n"
        << "log: {level: debug, path: " << (dir_ / "logs").string() << ", filename: log.json}\n"
        << "networker: {bin_path: " << HX_NETWORKER_BINARY
        << ", config_path: " << (dir_ / "networker.yaml").string() << "}\n"
        << "etcd: {endpoints: [" << endpoint_ << "]}\n";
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
      for (const auto& f : fs::directory_iterator(dir_ / "logs", ec)) {
        std::ifstream in(f.path());
        std::cerr << "== " << f.path().filename().string() << "\n" << in.rdbuf();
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

  std::string SeedExternal() {
    EXPECT_TRUE(mongo_->collection("nelvorsettings", "sites")
                    .InsertOne(Document().Append("name", tenant_)));
    auto id = hx::mongo::ObjectId::New();
    EXPECT_TRUE(mongo_->collection("nelvorclouddb_" + tenant_, "externals")
                    .InsertOne(Document()
                                   .Append("_id", id)
                                   .Append("type", int32_t{0})
                                   .Append("realtimeindexing", "1")
                                   .Append("location", (dir_ / "share").string())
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
  void LaunchMaestro(const std::string& id) {
    Launch(id, {HX_MAESTRO_BINARY, "start", "-id", id, "-config", (dir_ / "maestro.yaml").string()});
  }
  std::string Claim(const std::string& network) {
    auto got = client_->Get(bridge::ClaimKey(network));
    return got && !got->kvs.empty() ? got->kvs.front().value : "";
  }

  std::string mongoUri_;
  std::string tenant_;
  std::optional<hx::mongo::Client> mongo_;
  fs::path dir_;
  std::map<std::string, pid_t> pids_;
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

}  // namespace
}  // namespace hx::scanner::maestro
