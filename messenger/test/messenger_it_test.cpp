// End to end: the messenger program against the real etcd, memcached and MongoDB-wire servers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include <filesystem>
#include <set>
#include <fstream>
#include <httplib.h>
#include <thread>

#include "messenger/pkg/mongodb/jobs.h"
#include "pkg/errors/testing.h"
#include "pkg/etcd/client.h"
#include "pkg/mongo/client.h"
#include "pkg/testenv/testenv.h"
#include "proto/pb/network.pb.h"
#include "proto/pb/service.grpc.pb.h"

extern char** environ;

namespace hx::messenger {
namespace {

namespace fs = std::filesystem;
using hx::mongo::Document;

const std::string kToken(64, 'e');

// A port that was free a moment ago: bound to port 0, read back, closed.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

class MessengerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HX_REQUIRE_SERVER(etcd, "HX_TEST_ETCD");
    HX_REQUIRE_SERVER(mongo, "HX_TEST_MONGO");
    HX_REQUIRE_SERVER(memcached, "HX_TEST_MEMCACHED");
    etcd_addr_ = etcd;
    tenant_ = hx::testenv::UniqueName("t");
    for (char& c : tenant_) {
      if (c == '-') c = '_';
    }
    hx::mongo::ClientOptions mongo_options;
    mongo_options.uri = mongo;
    auto client = hx::mongo::Client::Connect(mongo_options);
    ASSERT_TRUE(client.has_value()) << client.error().message();
    mongo_.emplace(*client);
    hx::etcd::ClientOptions etcd_options;
    etcd_options.endpoints = {etcd};
    auto e = hx::etcd::Client::New(etcd_options);
    ASSERT_TRUE(e.has_value());
    etcd_ = *e;

    dir_ = fs::temp_directory_path() / hx::testenv::UniqueName("hx-messenger");
    fs::create_directories(dir_);
    grpc_port_ = FreePort();
    http_port_ = FreePort();
    std::ofstream(dir_ / "config.yaml")
        << "max_workers: 2\n"
        << "log: {level: debug, path: " << (dir_ / "logs").string() << ", filename: log.json}\n"
        << "server:\n"
        << "  grpc: {addr: 127.0.0.1:" << grpc_port_ << ", auth: {token: " << kToken << "}}\n"
        << "  http: {addr: 127.0.0.1:" << http_port_ << ", threshold: 100, auth: {token: "
        << kToken << "}}\n"
        << "orchestrator: etcd\n"
        << "services:\n"
        << "  memcache: {servers: [" << memcached << "]}\n"
        << "  mongodb: {addr: \"" << mongo << "\"}\n"
        << "  etcd: {endpoints: [" << etcd << "]}\n"
        << "storage:\n"
        << "  reader: {network: {ttl: 1}}\n"
        << "  writer: {retry_interval: 1, max_retry: 2}\n";
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    if (mongo_) {
      (void)mongo_->database("nelvorsettings").collection("sites").Drop();
      for (const char* db : {"nelvorclouddb_", "nelvorstoragedb_"}) {
        (void)mongo_->database(db + tenant_).Drop();
      }
    }
    if (etcd_ && !network_id_.empty()) {
      (void)etcd_->Delete("/services/event-api/data/networks/" + network_id_);
    }
    std::error_code ec;
    if (HasFailure()) {
      std::ifstream log(dir_ / "logs" / "v0.2.0__log.json");
      std::cerr << "messenger log:\n" << log.rdbuf();
    }
    fs::remove_all(dir_, ec);
  }
  void Launch() {
    std::string binary = HX_MESSENGER_BINARY;
    std::string config = (dir_ / "config.yaml").string();
    std::vector<char*> argv = {binary.data(), const_cast<char*>("run"),
                               const_cast<char*>("-config"), config.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, binary.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  }
  // Seeds a site with one indexed external; returns its id.
  std::string SeedExternal() {
    auto sites = mongo_->collection("nelvorsettings", "sites");
    EXPECT_TRUE(sites.InsertOne(Document().Append("name", tenant_)).has_value());
    auto id = hx::mongo::ObjectId::New();
    auto externals = mongo_->collection("nelvorclouddb_" + tenant_, "externals");
    EXPECT_TRUE(externals
                    .InsertOne(Document()
                                   .Append("_id", id)
                                   .Append("type", int32_t{0})
                                   .Append("realtimeindexing", "1")
                                   .Append("location", "\\\\srv\\share")
                                   .Append("realtimeindexingts", int32_t{3}))
                    .has_value());
    return id.ToHex();
  }
  template <class F>
  bool Eventually(F f, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return f();
  }
  int64_t JobItems() {
    auto cursor = mongo_->collection("nelvorclouddb_" + tenant_, "background_event_api_queue")
                      .Find(Document());
    if (!cursor) return -1;
    int64_t items = 0;
    for (const auto& doc : *cursor) {
      if (!doc) return -1;
      auto list = doc->GetArray("apiparam.event.items");
      if (list) items += list->size();
    }
    return items;
  }

  std::string etcd_addr_, tenant_, network_id_;
  std::optional<hx::mongo::Client> mongo_;
  std::shared_ptr<hx::etcd::Client> etcd_;
  fs::path dir_;
  int grpc_port_ = 0, http_port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(MessengerTest, PublishesNetworksAndStoresEventsAsJobs) {
  network_id_ = SeedExternal();
  Launch();

  // The network is published in etcd and the node record appears once the gRPC service is up.
  ASSERT_TRUE(Eventually([&] {
    auto kv = etcd_->Get("/services/event-api/data/networks/" + network_id_);
    return kv && !kv->kvs.empty();
  }));
  auto kv = etcd_->Get("/services/event-api/data/networks/" + network_id_);
  ::network::NetworkFolder folder;
  ASSERT_TRUE(folder.ParseFromString(kv->kvs[0].value));
  EXPECT_EQ(folder.tenant(), tenant_);
  EXPECT_EQ(folder.sync_ts(), 3);
  std::string record = R"({"Addr":"127.0.0.1:)" + std::to_string(grpc_port_) + R"(","Token":")" + kToken + "\"}";
  ASSERT_TRUE(Eventually([&] {
    hx::etcd::GetOptions prefix;
    prefix.prefix = true;
    auto nodes = etcd_->Get("/services/event-api/nodes/", prefix);
    if (!nodes) return false;
    for (const auto& n : nodes->kvs)
      if (n.value == record) return true;
    return false;
  }));

  // 2,500 items over gRPC become three jobs (1000, 1000, 500).
  auto stub = service::NetworkService::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(grpc_port_), grpc::InsecureChannelCredentials()));
  event::Event ev;
  ev.set_network_id(network_id_);
  for (int i = 0; i < 2500; ++i) {
    auto* it = ev.add_items();
    it->set_item_id(std::to_string(i));
    it->set_fullpath("\\\\srv\\share\\f" + std::to_string(i));
  }
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", kToken);
  ::network::Acknowledge ack;
  auto status = stub->NewEvent(&ctx, ev, &ack);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(ack.ack());
  ASSERT_TRUE(Eventually([&] { return JobItems() == 2500; })) << JobItems();

  // The same over HTTP, followed through its request token in memcached.
  httplib::Client http("127.0.0.1", http_port_);
  auto res = http.Post("/api/v1/event", {{"Authorization", "Bearer " + kToken}},
                       R"({"network_id":")" + network_id_ + R"(","items":[{"action":1,"item_id":"x"}]})",
                       "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  std::string token = res->body.substr(10, 36);
  ASSERT_TRUE(Eventually([&] {
    auto st = http.Get(("/api/v1/event/token/" + token).c_str(),
                       {{"Authorization", "Bearer " + kToken}});
    return st && st->body == "{\"status\":\"completed\"}\n";
  }));
  EXPECT_EQ(JobItems(), 2501);

  // Removing the external removes its key at the next pass.
  ASSERT_TRUE(mongo_->collection("nelvorclouddb_" + tenant_, "externals").Drop().has_value());
  EXPECT_TRUE(Eventually([&] {
    auto gone = etcd_->Get("/services/event-api/data/networks/" + network_id_);
    return gone && gone->kvs.empty();
  }));
}


TEST_F(MessengerTest, NetworkerScanAndChangesArriveAsJobs) {
  // A folder with a few files and a subfolder.
  fs::path share = dir_ / "share";
  fs::create_directories(share / "sub");
  for (int i = 0; i < 5; ++i) std::ofstream(share / ("f" + std::to_string(i) + ".txt")) << i;
  std::ofstream(share / "sub" / "g.txt") << "g";

  network_id_ = SeedExternal();
  Launch();
  ASSERT_TRUE(Eventually([&] {
    hx::etcd::GetOptions prefix;
    prefix.prefix = true;
    auto nodes = etcd_->Get("/services/event-api/nodes/", prefix);
    if (!nodes) return false;
    for (const auto& n : nodes->kvs)
      if (n.value.find(std::to_string(grpc_port_)) != std::string::npos) return true;
    return false;
  }));

  // The networker runs as a maestro node would start it; the node's key must exist.
  const std::string maestro = hx::testenv::UniqueName("maestro");
  ASSERT_TRUE(etcd_->Put("/services/nss/maestro/nodes/" + maestro, "{}").has_value());
  std::ofstream(dir_ / "networker.yaml")
      << "etcd: {endpoints: [" << etcd_addr_ << "]}\n"
      << "store: memory\nwarmup: skip\n"
      << "log: {path: " << (dir_ / "logs").string() << "}\n"
      << "delivery_retry_interval: 1s\n";
  std::string binary = HX_NETWORKER_BINARY;
  std::string config = (dir_ / "networker.yaml").string();
  std::string path = share.string();
  std::vector<char*> argv = {binary.data(),        const_cast<char*>("run"),
                             const_cast<char*>("-i"), network_id_.data(),
                             const_cast<char*>("-p"), path.data(),
                             const_cast<char*>("-t"), tenant_.data(),
                             const_cast<char*>("-m"), const_cast<char*>(maestro.c_str()),
                             const_cast<char*>("-c"), config.data(),
                             nullptr};
  pid_t networker = -1;
  ASSERT_EQ(posix_spawn(&networker, binary.c_str(), nullptr, nullptr, argv.data(), environ), 0);

  // Every entry (6 files and 1 folder) arrives as SCAN in a background job.
  bool arrived = Eventually([&] { return JobItems() >= 7; }, std::chrono::seconds(40));
  // After the scan the share is watched: a new file arrives as a CREATE item.
  std::ofstream(share / "new.txt") << "new";
  bool created = arrived && Eventually([&] { return JobItems() >= 8; }, std::chrono::seconds(30));
  // Removing the maestro's key ends the networker.
  (void)etcd_->Delete("/services/nss/maestro/nodes/" + maestro);
  int status = 0;
  for (int i = 0; i < 100 && ::waitpid(networker, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (::waitpid(networker, &status, WNOHANG) == 0) {
    ::kill(networker, SIGKILL);
    ::waitpid(networker, &status, 0);
  }
  ASSERT_TRUE(arrived) << JobItems();
  EXPECT_TRUE(created) << JobItems();
  auto cursor = mongo_->collection("nelvorclouddb_" + tenant_, "background_event_api_queue")
                    .Find(Document());
  ASSERT_TRUE(cursor.has_value());
  std::set<std::string> paths;
  for (const auto& doc : *cursor) {
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->GetString("classtocall").value_or(""), "eventapi");
    EXPECT_EQ(doc->GetString("apiparam.event.networkid").value_or(""), network_id_);
    auto items = doc->GetArray("apiparam.event.items");
    ASSERT_TRUE(items.has_value());
    for (auto el : *items) {
      auto item = el.AsDocument();
      ASSERT_TRUE(item.has_value());
      std::string fullpath(item->GetString("fullpath").value_or(""));
      int action = item->GetInt32("action").value_or(-1);
      bool is_new = fullpath.ends_with("new.txt");
      if (is_new && action != 0) {
        EXPECT_TRUE(action == 1 || action == 2) << action;  // CREATE, or UPDATE once written
        continue;
      }
      EXPECT_EQ(action, 0);  // SCAN
      EXPECT_EQ(item->GetString("itemid").value_or("").size(), 18u);
      paths.insert(fullpath);
    }
  }
  EXPECT_EQ(paths.size(), 7u);
}
}  // namespace
}  // namespace hx::messenger

namespace hx::messenger {
namespace {

struct Ran {
  int code;
  std::string out;
};
// The program's output; with `withErrors`, its error stream too.
Ran RunMessenger(const std::string& args, bool withErrors = true) {
  std::string cmd =
      std::string(HX_MESSENGER_BINARY) + " " + args + (withErrors ? " 2>&1" : " 2>/dev/null");
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(MessengerCommandLineTest, ExitCodesAndOptionForms) {
  // Only the token itself: a library may warn on the error stream (the database driver does
  // when the machine has no shared memory left for its counters).
  auto token = RunMessenger("util token", false);
  EXPECT_EQ(token.code, 0);
  EXPECT_EQ(token.out.size(), 72u) << token.out;
  EXPECT_EQ(RunMessenger("util t").code, 0);
  EXPECT_EQ(RunMessenger("util certificate --host h").code, 1);  // organization is required
  auto dir = std::filesystem::temp_directory_path() / hx::testenv::UniqueName("hx-cert");
  auto cert = RunMessenger("util cert -org Example -host localhost -output " + dir.string() + "/");
  EXPECT_EQ(cert.code, 0) << cert.out;
  EXPECT_TRUE(std::filesystem::exists(dir / "cert.pem"));
  std::filesystem::remove_all(dir);
  auto missing = RunMessenger("run -config /nonexistent/config.yaml");
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.out.find("/nonexistent/config.yaml"), std::string::npos);
  EXPECT_EQ(RunMessenger("run --config=/nonexistent/x.yaml").code, 1);
}

}  // namespace
}  // namespace hx::messenger
