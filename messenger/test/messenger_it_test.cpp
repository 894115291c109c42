// End to end: the messenger program against the real etcd, memcached and MongoDB-wire servers.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <libmemcached/memcached.h>
#include <thread>

#include "messenger/pkg/mongodb/jobs.h"
#include "pkg/errors/testing.h"
#include "pkg/etcd/client.h"
#include "os/open_files.h"
#include "pkg/etcd/testing/private_etcd.h"
#include "pkg/grpc/testing/raw_h2.h"
#include "pkg/http/listen.h"
#include "pkg/http/server/testing/hostile_checks.h"
#include "pkg/mongo/client.h"
#include "pkg/testenv/private_servers.h"
#include "pkg/testenv/testenv.h"
#include "proto/pb/network.pb.h"
#include "proto/pb/service.grpc.pb.h"

extern char** environ;

namespace hx::messenger {
namespace {

namespace fs = std::filesystem;
using hx::mongo::Document;

const std::string kToken(64, 'e');

// A port that was free a moment ago, below the range the system hands out to outgoing
// connections.
int FreePort() {
  auto port = hx::http::FreePort();
  return port ? *port : -1;
}

// Each test runs its messengers (and networker) against an etcd server of its own: the node
// records and the published networks live under fixed prefixes, and a messenger deletes every
// published network it does not know, so on a shared server one test's messenger would remove
// another's networks and its networkers would deliver to another test's instances. In the shared
// MongoDB server each test has its own tenant databases and its own `sites` record.
class MessengerTest : public ::testing::Test {
 protected:
  // One messenger process with ports and a configuration of its own.
  struct Messenger {
    pid_t pid = -1;
    int grpc_port = 0;
    int http_port = 0;
    std::string Record() const {
      return R"({"Addr":"127.0.0.1:)" + std::to_string(grpc_port) + R"(","Token":")" + kToken +
             "\"}";
    }
  };

  void SetUp() override {
    HX_START_PRIVATE_ETCD(etcd_server_, etcd);
    etcd_addr_ = etcd;
    ASSERT_NO_FATAL_FAILURE(Servers(mongo_addr_, memcached_addr_));
    if (mongo_addr_.empty()) {
      HX_REQUIRE_SERVER(mongo, "HX_TEST_MONGO");
      mongo_addr_ = mongo;
    }
    if (memcached_addr_.empty()) {
      HX_REQUIRE_SERVER(memcached, "HX_TEST_MEMCACHED");
      memcached_addr_ = memcached;
    }
    tenant_ = hx::testenv::UniqueName("t");
    for (char& c : tenant_) {
      if (c == '-') c = '_';
    }
    hx::mongo::ClientOptions mongo_options;
    mongo_options.uri = mongo_addr_;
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
  }
  // The messengers' open-file limit (0: this process's own).
  int open_files_ = 0;
  // A test that restarts a server gives the address of one of its own here; the shared ones
  // serve where it gives none.
  virtual void Servers(std::string& /*mongo*/, std::string& /*memcached*/) {}
  void TearDown() override {
    for (auto& m : messengers_) {
      if (m.pid <= 0) continue;
      ::kill(m.pid, SIGCONT);  // a test that stopped it may have ended early
      ::kill(m.pid, SIGTERM);
      int status = 0;
      ::waitpid(m.pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    if (mongo_) {
      // Only this test's site: other tests' messengers read theirs from the same collection.
      hx::mongo::Document del;
      del.Append("delete", "sites")
          .Append("deletes", hx::mongo::Array().Append(
                                 Document()
                                     .Append("q", Document().Append("name", tenant_))
                                     .Append("limit", int32_t{0})));
      (void)mongo_->database("nelvorsettings").RunCommand(del);
      for (const char* db : {"nelvorclouddb_", "nelvorstoragedb_"}) {
        (void)mongo_->database(db + tenant_).Drop();
      }
    }
    std::error_code ec;
    if (HasFailure()) {
      for (std::size_t i = 0; i < messengers_.size(); ++i) {
        std::cerr << "messenger " << i << " log:\n" << LogText("logs-" + std::to_string(i));
      }
      std::cerr << "networker log:\n" << LogText("logs");
    }
    fs::remove_all(dir_, ec);
  }
  // Every log file in the test's folder `name`, one after the other.
  std::string LogText(const std::string& name) const {
    std::string all;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(dir_ / name, ec)) {
      std::ifstream in(f.path());
      std::stringstream text;
      text << in.rdbuf();
      all += text.str();
    }
    return all;
  }
  // Starts one more messenger with ports and a log folder of its own.
  Messenger& Launch() {
    const std::size_t index = messengers_.size();
    Messenger& m = messengers_.emplace_back();
    m.grpc_port = FreePort();
    m.http_port = FreePort();  // the system may give the port it has just given again
    for (int i = 0; m.http_port == m.grpc_port && i < 100; ++i) m.http_port = FreePort();
    const fs::path config = dir_ / ("config-" + std::to_string(index) + ".yaml");
    std::ofstream(config)
        << "max_workers: " << max_workers_ << "\n"
        << "log: {level: debug, path: " << (dir_ / ("logs-" + std::to_string(index))).string()
        << ", filename: log.json}\n"
        << "server:\n"
        << "  grpc: {addr: 127.0.0.1:" << m.grpc_port << ", auth: {token: " << kToken << "}}\n"
        << "  http: {addr: 127.0.0.1:" << m.http_port << ", threshold: 100, auth: {token: "
        << kToken << "}}\n"
        << "orchestrator: etcd\n"
        << "services:\n"
        << "  memcache: {servers: [" << memcached_addr_ << "]}\n"
        << "  mongodb: {addr: \"" << mongo_addr_ << "\"}\n"
        << "  etcd: {endpoints: [" << etcd_addr_ << "]}\n"
        << "storage:\n"
        << "  reader: {network: {ttl: 1}}\n"
        << "  writer: " << writer_ << "\n"
        << "  heartbeat: {ttl: " << heartbeat_ << "}\n";
    std::string binary = HX_MESSENGER_BINARY;
    std::string path = config.string();
    std::vector<char*> argv = {binary.data(), const_cast<char*>("run"),
                               const_cast<char*>("-config"), path.data(), nullptr};
    // With an open-file limit, through a shell that sets it (soft and hard) and then becomes the
    // messenger: the pid stays the messenger's.
    std::string shell = "/bin/sh", dash_c = "-c";
    std::string limit = "ulimit -n " + std::to_string(open_files_) + " && exec \"$0\" \"$@\"";
    if (open_files_ > 0) {
      argv.insert(argv.begin(), {shell.data(), dash_c.data(), limit.data()});
    }
    EXPECT_EQ(posix_spawn(&m.pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    return m;
  }
  // True once the messenger's node record is in etcd (waits a bounded time).
  bool Registered(const Messenger& m) {
    return Eventually([&] {
      hx::etcd::GetOptions prefix;
      prefix.prefix = true;
      auto nodes = etcd_->Get("/services/event-api/nodes/", prefix);
      if (!nodes) return false;
      for (const auto& n : nodes->kvs)
        if (n.value == m.Record()) return true;
      return false;
    });
  }
  // True once the messenger `index` has read the seeded network from MongoDB (waits a bounded
  // time): before that it takes events for the network and drops them ("network not found").
  bool Knows(std::size_t index) {
    return Eventually([&] {
      std::stringstream text(LogText("logs-" + std::to_string(index)));
      for (std::string line; std::getline(text, line);) {
        if (line.find("Registering new network") != std::string::npos &&
            line.find(network_id_) != std::string::npos) {
          return true;
        }
      }
      return false;
    });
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
  // Starts a networker over `share` for the seeded network, owned by a maestro node key of its
  // own; Delete of that key ends it (see StopNetworker).
  pid_t LaunchNetworker(const fs::path& share) {
    maestro_ = hx::testenv::UniqueName("maestro");
    EXPECT_TRUE(etcd_->Put("/services/nss/maestro/nodes/" + maestro_, "{}").has_value());
    std::ofstream(dir_ / "networker.yaml")
        << "etcd: {endpoints: [" << etcd_addr_ << "]}\n"
        << "store: memory\nwarmup: skip\n"
        << "log: {path: " << (dir_ / "logs").string() << ", level: debug}\n"
        << "delivery_retry_interval: 1s\n";
    std::string binary = HX_NETWORKER_BINARY;
    std::string config = (dir_ / "networker.yaml").string();
    std::string path = share.string();
    std::vector<char*> argv = {binary.data(),           const_cast<char*>("run"),
                               const_cast<char*>("-i"), network_id_.data(),
                               const_cast<char*>("-p"), path.data(),
                               const_cast<char*>("-t"), tenant_.data(),
                               const_cast<char*>("-m"), maestro_.data(),
                               const_cast<char*>("-c"), config.data(),
                               nullptr};
    pid_t networker = -1;
    EXPECT_EQ(posix_spawn(&networker, binary.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    return networker;
  }
  // Removing the maestro's key ends the networker; killed when it does not end in 10 s.
  void StopNetworker(pid_t networker) {
    (void)etcd_->Delete("/services/nss/maestro/nodes/" + maestro_);
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(networker, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (::waitpid(networker, &status, WNOHANG) == 0) {
      ::kill(networker, SIGKILL);
      ::waitpid(networker, &status, 0);
    }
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
  // Every job's items: (full path, action).
  std::vector<std::pair<std::string, int>> JobEntries() {
    std::vector<std::pair<std::string, int>> out;
    auto cursor = mongo_->collection("nelvorclouddb_" + tenant_, "background_event_api_queue")
                      .Find(Document());
    if (!cursor) return out;
    for (const auto& doc : *cursor) {
      if (!doc) continue;
      auto list = doc->GetArray("apiparam.event.items");
      if (!list) continue;
      for (auto el : *list) {
        auto item = el.AsDocument();
        if (!item) continue;
        out.emplace_back(std::string(item->GetString("fullpath").value_or("")),
                         item->GetInt32("action").value_or(-1));
      }
    }
    return out;
  }
  int64_t JobItems() { return static_cast<int64_t>(QueuedItems().size()); }

  // Each item of the jobs queued so far, with what its job says of it.
  struct QueuedItem {
    std::string classtocall, network_id, fullpath, item_id;
    int action = -1;
  };
  std::vector<QueuedItem> QueuedItems() {
    std::vector<QueuedItem> out;
    auto cursor = mongo_->collection("nelvorclouddb_" + tenant_, "background_event_api_queue")
                      .Find(Document());
    if (!cursor) return out;
    for (const auto& doc : *cursor) {
      if (!doc) break;
      auto items = doc->GetArray("apiparam.event.items");
      if (!items) continue;
      for (auto el : *items) {
        auto item = el.AsDocument();
        if (!item) continue;
        out.push_back({std::string(doc->GetString("classtocall").value_or("")),
                       std::string(doc->GetString("apiparam.event.networkid").value_or("")),
                       std::string(item->GetString("fullpath").value_or("")),
                       std::string(item->GetString("itemid").value_or("")),
                       item->GetInt32("action").value_or(-1)});
      }
    }
    return out;
  }

  std::string writer_ = "{retry_interval: 1, max_retry: 2}";
  int heartbeat_ = 15;
  int max_workers_ = 2;
  hx::etcd::testing::PrivateServer etcd_server_;
  std::string etcd_addr_, mongo_addr_, memcached_addr_, tenant_, network_id_, maestro_;
  std::optional<hx::mongo::Client> mongo_;
  std::shared_ptr<hx::etcd::Client> etcd_;
  fs::path dir_;
  std::deque<Messenger> messengers_;
};

TEST_F(MessengerTest, PublishesNetworksAndStoresEventsAsJobs) {
  network_id_ = SeedExternal();
  const Messenger& m = Launch();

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
  ASSERT_TRUE(Registered(m));

  // 2,500 items over gRPC become three jobs (1000, 1000, 500).
  auto stub = service::NetworkService::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(m.grpc_port), grpc::InsecureChannelCredentials()));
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
  httplib::Client http("127.0.0.1", m.http_port);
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

// The program's event API against clients that never end their request, before and after
// authentication: its memory stays bounded, each such connection is closed, and ordinary
// requests are answered meanwhile.
TEST_F(MessengerTest, EventApiHoldsUpAgainstHostileClients) {
  const Messenger& m = Launch();
  ASSERT_TRUE(Registered(m));
  const std::string auth = "Authorization: Bearer " + kToken + "\r\n";
  ASSERT_TRUE(Eventually([&] {
    return hx::http::testing::GetStatus(m.http_port, "/api/v1/networks", std::chrono::seconds(5),
                                        auth) == 200;
  }));
  for (const std::string& headers : {std::string(), auth}) {
    hx::http::testing::ExpectHoldsUpAgainstHostileClients({.port = m.http_port,
                                                           .get_path = "/api/v1/networks",
                                                           .post_path = "/api/v1/event",
                                                           .headers = headers,
                                                           .pid = m.pid,
                                                           .refused_status =
                                                               headers.empty() ? 400 : 0});
  }
  // A wrong token is refused (401) on the head: eight bodies of 32 MiB each behind it are never
  // read, and the messenger's memory stays within 32 MiB of its start. The callers above took
  // the rate limit's tokens (429 then): tried again as they come back.
  hx::http::testing::RefusedBodies wrong;
  EXPECT_TRUE(Eventually([&] {
    wrong = hx::http::testing::SendRefusedBodies(
        m.http_port, "/api/v1/event", "Authorization: Bearer " + std::string(64, 'w') + "\r\n", 8,
        std::uint64_t{32} << 20, 401, m.pid);
    return wrong.refused == 8;
  })) << wrong.first_reply;
  EXPECT_LT(wrong.peak_growth, hx::http::testing::kRefusedBodiesBound)
      << "memory rose by " << (wrong.peak_growth >> 20) << " MiB";
  EXPECT_TRUE(Eventually([&] {
    return hx::http::testing::GetStatus(m.http_port, "/api/v1/networks", std::chrono::seconds(5),
                                        auth) == 200;
  }));
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// An event of nothing but opening brackets, well inside the body limit, is refused as bad JSON
// as soon as it passes the nesting bound: the messenger's memory at its peak stays far below
// what building the whole tree took.
TEST_F(MessengerTest, ADeeplyNestedEventIsABadRequestWithinBoundedMemory) {
  const Messenger& m = Launch();
  httplib::Client http("127.0.0.1", m.http_port);
  const httplib::Headers auth{{"Authorization", "Bearer " + kToken}};
  ASSERT_TRUE(Eventually([&] {
    auto res = http.Post("/api/v1/event", auth, "[", "application/json");
    return res && res->status == 400;
  }));
  const long before = StatusKiB(m.pid, "VmRSS");
  ASSERT_GT(before, 0);
  http.set_read_timeout(60, 0);
  auto res = http.Post("/api/v1/event", auth, std::string(16 << 20, '['), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400) << res->body;
  const long peak = StatusKiB(m.pid, "VmHWM");
  EXPECT_LT(peak - before, 256 * 1024)
      << "resident before " << before << " KiB, peak " << peak << " KiB";
  // It runs on: a good event is taken after it.
  res = http.Post("/api/v1/event", auth,
                  R"({"network_id":"n","items":[{"action":1,"item_id":"x"}]})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
}

// Wide events are read with memory in proportion to what they hold: 8 MiB of "{}" at the top,
// as items past the bound on items, or under a key the event does not have, each cost the
// messenger less than 64 MiB at its peak; it goes on taking events after them.
TEST_F(MessengerTest, WideEventsAreReadWithinBoundedMemory) {
  const Messenger& m = Launch();
  httplib::Client http("127.0.0.1", m.http_port);
  http.set_read_timeout(60, 0);
  const httplib::Headers auth{{"Authorization", "Bearer " + kToken}};
  ASSERT_TRUE(Eventually([&] {
    auto res = http.Post("/api/v1/event", auth, "[", "application/json");
    return res && res->status == 400;
  }));
  const long before = StatusKiB(m.pid, "VmRSS");
  ASSERT_GT(before, 0);
  std::string objects;
  for (std::size_t i = 0; objects.size() < (8u << 20); ++i) objects += i == 0 ? "{}" : ",{}";
  const struct {
    const char* name;
    std::string body;
    int status;
  } kCases[] = {
      {"a list at the top", "[" + objects + "]", 400},
      {"items past the bound", R"({"network_id":"n","items":[)" + objects + "]}", 413},
      {"under an unknown key", R"({"network_id":"n","other":[)" + objects + "]}", 200},
  };
  for (const auto& c : kCases) {
    auto res = http.Post("/api/v1/event", auth, c.body, "application/json");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
    const long peak = StatusKiB(m.pid, "VmHWM");
    EXPECT_LT(peak - before, 64 * 1024)
        << c.name << ": resident before " << before << " KiB, peak " << peak << " KiB";
  }
  auto res = http.Post("/api/v1/event", auth,
                       R"({"network_id":"n","items":[{"action":1,"item_id":"x"}]})",
                       "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
}

// The messenger's gRPC listener against strangers, under an open-file limit of 1,024: the test
// process itself may hold more.
class MessengerListenerTest : public MessengerTest {
 protected:
  void SetUp() override {
    open_files_ = 1024;
    const hx::os::OpenFileLimit own = hx::os::RaiseOpenFileLimit();
    if (own.soft < 4096) GTEST_SKIP() << "this process may open " << own.soft << " files only";
    MessengerTest::SetUp();
  }
  // One NewEvent call with the token on a channel of its own.
  grpc::Status Call(const Messenger& m, std::chrono::seconds deadline = std::chrono::seconds(5)) {
    grpc::ChannelArguments args;
    args.SetInt("grpc.use_local_subchannel_pool", 1);
    auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(m.grpc_port),
                                             grpc::InsecureChannelCredentials(), args);
    auto stub = service::NetworkService::NewStub(channel);
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", kToken);
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    event::Event e;
    e.set_network_id("n");
    ::network::Acknowledge ack;
    return stub->NewEvent(&ctx, e, &ack);
  }
  // Connections to `port`, opened as fast as the system takes them.
  static std::vector<std::unique_ptr<hx::grpc_testing::RawH2Connection>> Burst(int port, int n) {
    std::vector<std::unique_ptr<hx::grpc_testing::RawH2Connection>> all;
    for (int i = 0; i < n; ++i) {
      all.push_back(std::make_unique<hx::grpc_testing::RawH2Connection>(port));
    }
    return all;
  }
};

// The open-file figure and the lowered cap in the start log; then a burst of connections past
// the descriptor limit, held a while: once it closes, a call with the token gets through within
// a few seconds.
TEST_F(MessengerListenerTest, GrpcAnswersSoonAfterABurstPastTheDescriptorLimit) {
  const Messenger& m = Launch();
  ASSERT_TRUE(Registered(m));
  ASSERT_TRUE(Call(m).ok());
  const std::string log = LogText("logs-0");
  EXPECT_NE(log.find("open-file limit 1024 (the hard limit)"), std::string::npos) << log;
  EXPECT_NE(log.find("gRPC connection cap lowered to fit the open-file limit"), std::string::npos);
  {
    auto burst = Burst(m.grpc_port, 1124);
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the burst is held, as a stranger would
  }
  const auto closed = std::chrono::steady_clock::now();
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() - closed < std::chrono::seconds(5)) {
    answered = Call(m, std::chrono::seconds(1)).ok();
  }
  EXPECT_TRUE(answered) << "no call got through in the 5 s after the burst closed";
  EXPECT_TRUE(Call(m).ok());
}

// 400 MiB of CONTINUATION frames, over as many connections as the messenger closes: its resident
// memory stays within 64 MiB of where it started, and it answers the next call.
TEST_F(MessengerListenerTest, ContinuationFramesLeaveMemoryBoundedAndTheNextCallAnswered) {
  const Messenger& m = Launch();
  ASSERT_TRUE(Registered(m));
  ASSERT_TRUE(Call(m).ok());
  const long before = StatusKiB(m.pid, "VmRSS");
  ASSERT_GT(before, 0);
  const std::uint64_t total = 400ull << 20;
  const std::string frame(16 * 1024, 'a');
  std::uint64_t sent = 0;
  int connections = 0;
  while (sent < total && connections < 100000) {
    hx::grpc_testing::RawH2Connection conn(m.grpc_port);
    ASSERT_TRUE(conn.Connected());
    ++connections;
    if (!conn.Preface()) continue;
    sent += conn.SendEndlessHeaderBlock(hx::grpc_testing::LiteralStart("x-big", 1ull << 30),
                                        [&] { return frame; }, total - sent);
  }
  const long after = StatusKiB(m.pid, "VmRSS");
  RecordProperty("resident_growth_kib", std::to_string(after - before));
  RecordProperty("connections", std::to_string(connections));
  EXPECT_LT(after - before, 64 * 1024) << "resident before " << before << " KiB, after " << after
                                       << " KiB, " << connections << " connections";
  EXPECT_GT(connections, 1) << "one connection took the whole 400 MiB";
  EXPECT_TRUE(Call(m).ok());
}

// 1,100 connections that send nothing, under a limit of 1,024: the HTTP event API answers
// meanwhile, and every one of them is closed within the handshake deadline (10 s).
TEST_F(MessengerListenerTest, SilentConnectionsLeaveTheEventApiAnsweringAndAreClosed) {
  const Messenger& m = Launch();
  ASSERT_TRUE(Registered(m));
  const std::string auth = "Authorization: Bearer " + kToken + "\r\n";
  auto silent = Burst(m.grpc_port, 1100);
  const auto opened = std::chrono::steady_clock::now();
  EXPECT_EQ(
      hx::http::testing::GetStatus(m.http_port, "/api/v1/networks", std::chrono::seconds(5), auth),
      200);
  int closed = 0, refused = 0;
  for (auto& c : silent) {
    if (!c->Connected()) {
      ++refused;
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        opened + std::chrono::seconds(25) - std::chrono::steady_clock::now());
    closed += c->ClosedByPeerWithin(std::max(left, std::chrono::milliseconds(1))) ? 1 : 0;
  }
  EXPECT_EQ(closed + refused, 1100) << refused << " refused";
  EXPECT_TRUE(Call(m).ok());
}

TEST_F(MessengerTest, NetworkerScanAndChangesArriveAsJobs) {
  // A folder with a few files and a subfolder.
  fs::path share = dir_ / "share";
  fs::create_directories(share / "sub");
  for (int i = 0; i < 5; ++i) std::ofstream(share / ("f" + std::to_string(i) + ".txt")) << i;
  std::ofstream(share / "sub" / "g.txt") << "g";

  network_id_ = SeedExternal();
  ASSERT_TRUE(Registered(Launch()));
  ASSERT_TRUE(Knows(0));

  // The networker runs as a maestro node would start it; the node's key must exist.
  pid_t networker = LaunchNetworker(share);

  // Every entry (6 files and 1 folder) arrives as SCAN in a background job. A delivery may
  // arrive twice (one retried after its deadline on a loaded machine), so the scan is over when
  // seven distinct paths have arrived, not seven items.
  auto scanned = [&] {
    std::set<std::string> paths;
    for (const auto& item : QueuedItems())
      if (item.action == 0 && !item.fullpath.ends_with("new.txt")) paths.insert(item.fullpath);
    return paths;
  };
  bool arrived = Eventually([&] { return scanned().size() >= 7; }, std::chrono::seconds(40));
  // After the scan the share is watched: a new file arrives as a CREATE item (or as an UPDATE
  // once written), or as SCAN when the catch-up pass that follows the scan finds it first.
  std::ofstream(share / "new.txt") << "new";
  auto changed = [&] {
    for (const auto& item : QueuedItems())
      if (item.fullpath.ends_with("new.txt")) return true;
    return false;
  };
  bool created = arrived && Eventually(changed, std::chrono::seconds(30));
  StopNetworker(networker);
  ASSERT_TRUE(arrived) << scanned().size();
  EXPECT_TRUE(created) << JobItems();
  for (const auto& item : QueuedItems()) {
    EXPECT_EQ(item.classtocall, "eventapi");
    EXPECT_EQ(item.network_id, network_id_);
    if (item.fullpath.ends_with("new.txt")) {
      EXPECT_TRUE(item.action >= 0 && item.action <= 2) << item.action;  // SCAN, CREATE, UPDATE
    } else {
      EXPECT_EQ(item.action, 0) << item.fullpath;  // SCAN
      EXPECT_EQ(item.item_id.size(), 18u);
    }
  }
  EXPECT_EQ(scanned().size(), 7u);
}

// A messenger stopped with SIGSTOP while registered takes the networker's calls (the kernel
// accepts its connections) and answers none. Each attempt on it ends at its deadline and the next
// one goes to the other messenger, so the batches reach that one meanwhile; once the first is
// continued, nothing is missing.
TEST_F(MessengerTest, BatchesReachTheOtherInstanceWhileOneIsStopped) {
  fs::path share = dir_ / "share";
  fs::create_directories(share);
  for (const char* f : {"s0.txt", "s1.txt", "s2.txt"}) std::ofstream(share / f) << f;
  network_id_ = SeedExternal();
  const Messenger& stopped = Launch();
  const Messenger& other = Launch();
  ASSERT_TRUE(Registered(stopped));
  ASSERT_TRUE(Registered(other));
  ASSERT_TRUE(Knows(0));
  ASSERT_TRUE(Knows(1));
  pid_t networker = LaunchNetworker(share);

  // Whether an item for each of `names` is in a job (any action).
  auto stored = [&](std::initializer_list<std::string> names) {
    auto entries = JobEntries();
    for (const auto& name : names) {
      bool found = false;
      for (const auto& [path, action] : entries) found = found || path.ends_with("\\" + name);
      if (!found) return false;
    }
    return true;
  };
  auto arrived = [&] {
    std::string out;
    for (const auto& [path, action] : JobEntries()) {
      out += path + " (" + std::to_string(action) + ") ";
    }
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return stored({"s0.txt", "s1.txt", "s2.txt"}); },
                         std::chrono::seconds(60)))
      << arrived();

  ASSERT_EQ(::kill(stopped.pid, SIGSTOP), 0);
  // One file at a time, so that successive batches meet both instances in the round robin.
  for (const char* f : {"n0.txt", "n1.txt", "n2.txt", "n3.txt"}) {
    std::ofstream(share / f) << f;
    EXPECT_TRUE(Eventually([&] { return stored({f}); }, std::chrono::seconds(60)))
        << f << " did not arrive while one messenger was stopped; arrived: " << arrived();
  }
  ASSERT_EQ(::kill(stopped.pid, SIGCONT), 0);
  StopNetworker(networker);

  EXPECT_TRUE(stored({"s0.txt", "s1.txt", "s2.txt", "n0.txt", "n1.txt", "n2.txt", "n3.txt"}))
      << arrived();
  // The stopped messenger was tried: its attempts failed at their deadline and were retried.
  std::stringstream text(LogText("logs"));
  bool tried = false;
  for (std::string line; std::getline(text, line);) {
    tried = tried || (line.find("[Dispatcher] failed to deliver to one of the receivers") !=
                          std::string::npos &&
                      line.find("127.0.0.1:" + std::to_string(stopped.grpc_port)) !=
                          std::string::npos);
  }
  EXPECT_TRUE(tried) << "no failed attempt on the stopped messenger in the networker's log";
}

// Token paths that are no request token of ours, against a memcached server of the test's own
// (one of the forms would empty the whole server if it ever ran): each is answered 400 before
// memcached is asked anything, nothing is written or removed there, and the messenger serves an
// ordinary event and its status afterwards.
class MessengerTokenPathTest : public MessengerTest {
 protected:
  void Servers(std::string& /*mongo*/, std::string& memcached) override {
    ASSERT_TRUE(own_.Start("memcached")) << own_.Output();
    memcached = own_.Env("HX_TEST_MEMCACHED");
  }
  // A memcached client of the test, on the messenger's server.
  memcached_st* Cache() {
    if (cache_ == nullptr) {
      std::string options = "--SERVER=" + memcached_addr_;
      cache_ = memcached(options.c_str(), options.size());
    }
    return cache_;
  }
  std::optional<std::string> CacheGet(const std::string& key) {
    size_t len = 0;
    uint32_t flags = 0;
    memcached_return_t rc = MEMCACHED_FAILURE;
    char* value = memcached_get(Cache(), key.data(), key.size(), &len, &flags, &rc);
    if (value == nullptr) return std::nullopt;
    std::string out(value, len);
    free(value);
    return out;
  }
  // The server's count of get commands so far.
  long CacheGets() {
    memcached_return_t rc = MEMCACHED_FAILURE;
    memcached_stat_st* stats = memcached_stat(Cache(), nullptr, &rc);
    if (stats == nullptr) return -1;
    char* text = memcached_stat_get_value(Cache(), stats, "cmd_get", &rc);
    long gets = text != nullptr ? std::stol(text) : -1;
    free(text);
    memcached_stat_free(Cache(), stats);
    return gets;
  }
  void TearDown() override {
    if (cache_ != nullptr) memcached_free(cache_);
    MessengerTest::TearDown();
  }

  memcached_st* cache_ = nullptr;
  hx::testenv::PrivateServers own_;
};

TEST_F(MessengerTokenPathTest, TokenPathsThatAreNoUuidAnswer400AndLeaveMemcachedAlone) {
  network_id_ = SeedExternal();
  const Messenger& m = Launch();
  ASSERT_TRUE(Registered(m));
  ASSERT_TRUE(Knows(0));
  const std::string canary = hx::testenv::UniqueName("canary");
  const std::string injected = hx::testenv::UniqueName("injected");
  ASSERT_EQ(memcached_set(Cache(), canary.data(), canary.size(), "alive", 5, 600, 0),
            MEMCACHED_SUCCESS);
  const std::string kUuid = "0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
  const std::string kPaths[] = {
      "x%0D%0Aset%20" + injected + "%200%20600%202%0D%0Aok",
      "x%0D%0Adelete%20" + canary,
      "x%0D%0Aflush_all",
      canary,  // a plain key name would read any key back as a status
      kUuid.substr(1),
      kUuid + "0",
      "0f8e2c1a-3b4d-4e5f-8a9b%0D%0A0c1d2e3f4a",
  };
  const httplib::Headers auth = {{"Authorization", "Bearer " + kToken}};
  httplib::Client http("127.0.0.1", m.http_port);
  const long gets_before = CacheGets();
  ASSERT_GE(gets_before, 0);
  for (int round = 0; round < 3; ++round) {
    for (const auto& path : kPaths) {
      auto res = http.Get(("/api/v1/event/token/" + path).c_str(), auth);
      ASSERT_TRUE(res) << path << ": " << httplib::to_string(res.error());
      EXPECT_EQ(res->status, 400) << path;
      EXPECT_EQ(res->body, "Bad Request") << path;
    }
  }
  EXPECT_EQ(CacheGets(), gets_before);
  EXPECT_EQ(CacheGet(canary), "alive");
  EXPECT_EQ(CacheGet(injected), std::nullopt);

  // An ordinary event and its status, through the same pooled memcached connections.
  for (int i = 0; i < 5; ++i) {
    auto res =
        http.Post("/api/v1/event", auth,
                  R"({"network_id":")" + network_id_ + R"(","items":[{"action":1,"item_id":"a"}]})",
                  "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    ASSERT_EQ(res->status, 200) << res->body;
    const std::string token = res->body.substr(10, 36);
    std::string last;
    EXPECT_TRUE(Eventually([&] {
      auto st = http.Get(("/api/v1/event/token/" + token).c_str(), auth);
      last = st ? std::to_string(st->status) + " " + st->body : httplib::to_string(st.error());
      return last == "200 {\"status\":\"completed\"}\n";
    })) << last;
  }
  int status = 0;
  EXPECT_EQ(::waitpid(m.pid, &status, WNOHANG), 0) << "the messenger ended: " << status;
  EXPECT_EQ(CacheGet(canary), "alive");
}

// Outages: the messenger under a steady load of one-item events while its MongoDB-wire or
// memcached server (servers of the test's own) restarts. A client sends each event again until
// the messenger takes it, as a networker does; at the end every taken event is in a job, and an
// event is stored twice only where the writer allows it (an insert that ended after its deadline).
class MessengerOutageTest : public MessengerTest {
 protected:
  void Servers(std::string& mongo, std::string& memcached) override {
    ASSERT_TRUE(own_.Start("mongo")) << own_.Output();
    ASSERT_TRUE(own_.Start("memcached")) << own_.Output();
    // Both the messenger and the test give up on a query after 3 s while the database is away,
    // not after the driver's 30 s.
    mongo = own_.Env("HX_TEST_MONGO") + "/?serverSelectionTimeoutMS=3000";
    memcached = own_.Env("HX_TEST_MEMCACHED");
  }
  // The test's client goes before the servers do: it would wait for them to end its sessions.
  void TearDown() override {
    MessengerTest::TearDown();
    mongo_.reset();
  }

  // One event every 20 ms, each sent again 50 ms after a refusal until it is taken.
  struct Load {
    using Clock = std::chrono::steady_clock;
    std::chrono::milliseconds deadline{10000};  // of each gRPC call
    std::mutex mu;
    std::vector<std::string> taken;   // event ids, in the order taken
    std::vector<Clock::time_point> taken_at;  // when each was taken
    std::vector<std::string> tokens;  // over HTTP: the request token of each taken event
    std::map<std::string, int> refusals;  // by answer
    std::vector<std::pair<Clock::time_point, std::string>> refused_at;  // each refusal's answer
    std::set<std::string> unanswered;     // ids of which an attempt got no answer in time
    std::jthread thread;
    std::size_t Taken() {
      std::lock_guard lock(mu);
      return taken.size();
    }
  };
  static std::string PathOf(const std::string& id) { return "\\\\srv\\share\\" + id; }
  static std::string JsonPath(const std::string& id) {
    std::string out;
    for (char c : PathOf(id)) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out;
  }
  void StartLoad(Load& load, const Messenger& m, bool http) {
    load.thread = std::jthread([this, &load, port = http ? m.http_port : m.grpc_port,
                                http](std::stop_token stop) {
      auto stub = service::NetworkService::NewStub(grpc::CreateChannel(
          "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(10, 0);
      for (int n = 0; !stop.stop_requested(); ++n) {
        const std::string id = "o-" + std::to_string(n);
        while (!stop.stop_requested()) {
          std::string answer, token;
          if (http) {
            auto res = client.Post(
                "/api/v1/event", {{"Authorization", "Bearer " + kToken}},
                R"({"network_id":")" + network_id_ + R"(","items":[{"action":1,"item_id":")" +
                    id + R"(","fullpath":")" + JsonPath(id) +
                    R"("}]})",
                "application/json");
            if (res && res->status == 200 && res->body.size() == 48) token = res->body.substr(10, 36);
            else answer = res ? std::to_string(res->status) + " " + res->body : "no answer";
          } else {
            event::Event ev;
            ev.set_network_id(network_id_);
            auto* it = ev.add_items();
            it->set_item_id(id);
            it->set_fullpath(PathOf(id));
            it->set_action(event::CREATE);
            grpc::ClientContext ctx;
            ctx.AddMetadata("authorization", kToken);
            ctx.set_deadline(std::chrono::system_clock::now() + load.deadline);
            ::network::Acknowledge ack;
            auto st = stub->NewEvent(&ctx, ev, &ack);
            if (st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) answer = "no answer";
            else if (!st.ok()) answer = st.error_message();
            else if (!ack.ack()) answer = "ack false";
          }
          {
            std::lock_guard lock(load.mu);
            if (answer.empty()) {
              load.taken.push_back(id);
              load.taken_at.push_back(Load::Clock::now());
              load.tokens.push_back(token);
            } else {
              ++load.refusals[answer];
              load.refused_at.emplace_back(Load::Clock::now(), answer);
              if (answer == "no answer") load.unanswered.insert(id);
            }
          }
          if (answer.empty()) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  // A messenger that knows the seeded network, taking 30 events of `load` (over HTTP or gRPC).
  void StartUnderLoad(Load& load, bool http, const Messenger*& m) {
    network_id_ = SeedExternal();
    m = &Launch();
    ASSERT_TRUE(Registered(*m));
    ASSERT_TRUE(Knows(0));
    StartLoad(load, *m, http);
    ASSERT_TRUE(Eventually([&] { return load.Taken() >= 30; }, std::chrono::seconds(60)));
  }
  // What the jobs hold per event id of the load.
  std::map<std::string, int> StoredByEvent() {
    std::map<std::string, int> out;
    for (const auto& [path, action] : JobEntries()) {
      auto slash = path.rfind('\\');
      ++out[path.substr(slash == std::string::npos ? 0 : slash + 1)];
    }
    return out;
  }
  // Stops the load and waits (bounded) until every taken event is stored; prints the figures
  // and checks that nothing was lost and that a duplicate has the writer's reason.
  void Settle(Load& load, const std::string& what, double recovered) {
    load.thread.request_stop();
    load.thread.join();
    std::vector<std::string> taken;
    {
      std::lock_guard lock(load.mu);
      taken = load.taken;
    }
    std::map<std::string, int> stored;
    auto missing = [&] {
      stored = StoredByEvent();
      std::size_t n = 0;
      for (const auto& id : taken) n += stored.contains(id) ? 0 : 1;
      return n;
    };
    Eventually([&] { return missing() == 0; }, std::chrono::seconds(120));
    const std::size_t lost = missing();
    // An event is taken twice when its attempt got no answer in time (the messenger took it
    // after the client gave up, as it may while its pool is full) or when an insert ended past
    // its deadline (the writer stores the chunk again).
    std::size_t duplicates = 0;
    std::string unexplained;
    const bool late_insert = LogText("logs-0").find("connection timeout") != std::string::npos;
    for (const auto& [id, n] : stored) {
      duplicates += n - 1;
      if (n > 1 && !late_insert && !load.unanswered.contains(id)) unexplained += " " + id;
    }
    int refused = 0;
    std::string answers;
    for (const auto& [answer, n] : load.refusals) {
      refused += n;
      answers += " [" + answer + "] x" + std::to_string(n);
    }
    std::cout << "[outage] messenger " << what << ": taken " << taken.size() << ", refused "
              << refused << ", lost " << lost << ", duplicates " << duplicates
              << ", recovered " << recovered << " s after the server was back; refusals:" << answers
              << "\n";
    RecordProperty("taken", static_cast<int>(taken.size()));
    RecordProperty("lost", static_cast<int>(lost));
    RecordProperty("duplicates", static_cast<int>(duplicates));
    RecordProperty("recovery_ms", static_cast<int>(recovered * 1000));
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(unexplained, "") << "stored twice though taken once and no insert was late";
    int status = 0;
    EXPECT_EQ(::waitpid(messengers_[0].pid, &status, WNOHANG), 0) << "the messenger ended";
  }
  static double Since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }

  hx::testenv::PrivateServers own_;
};

// Events taken over gRPC while the database restarts: each is stored once it is back (the writer
// retries it), or refused while the writer is unhealthy and sent again by the client. The
// network watch reads the networks again after the restart instead of ending the program.
TEST_F(MessengerOutageTest, EventsTakenThroughADatabaseRestartAreAllStored) {
  writer_ = "{retry_interval: 1, max_retry: 120}";
  heartbeat_ = 1;
  Load load;
  const Messenger* started = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartUnderLoad(load, false, started));

  // The server stays down until the program has felt it: a network pass failed, and an event was
  // refused (the writer unhealthy) or left without an answer (every pool worker waiting on the
  // database).
  const int64_t stored_before = JobItems();
  ASSERT_TRUE(own_.Stop("mongo")) << own_.Output();
  const auto fault = std::chrono::steady_clock::now();
  auto felt = [&] {
    std::lock_guard lock(load.mu);
    return !load.refusals.empty() &&
           LogText("logs-0").find("failed to scan, trying again at the next tick") !=
               std::string::npos;
  };
  const bool noticed = Eventually(felt, std::chrono::seconds(60));
  ASSERT_TRUE(own_.Start("mongo")) << own_.Output();
  ASSERT_TRUE(noticed) << "no failed pass and refusal while the database was down";
  const double down = Since(fault);
  const auto back = std::chrono::steady_clock::now();
  // Writes resume: more jobs than the restarted server came back with.
  int64_t restored = -1;
  ASSERT_TRUE(Eventually([&] { return (restored = JobItems()) >= stored_before; }));
  ASSERT_TRUE(Eventually([&] { return JobItems() > restored; }, std::chrono::seconds(90)))
      << JobItems() << " items stored, " << restored << " when the server was back";
  const double recovered = Since(back);
  const std::size_t taken_then = load.Taken();
  ASSERT_TRUE(Eventually([&] { return load.Taken() >= taken_then + 30; },
                         std::chrono::seconds(60)));
  std::cout << "[outage] messenger MongoDB-wire server down for " << down << " s\n";
  ASSERT_NO_FATAL_FAILURE(Settle(load, "MongoDB-wire restart", recovered));
}

// Events posted over HTTP while memcached restarts: a post whose request status cannot be
// written is refused with 500 and posted again; every post answered 200 is stored. A status
// written before the restart is gone with the server's memory (400, as an expired one); one
// written after it reads "completed".
TEST_F(MessengerOutageTest, EventsPostedThroughAMemcachedRestartAreAllStored) {
  Load load;
  const Messenger* started = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartUnderLoad(load, true, started));
  const Messenger& m = *started;

  ASSERT_TRUE(own_.Restart("memcached")) << own_.Output();
  const auto back = std::chrono::steady_clock::now();
  const std::size_t taken_then = load.Taken();
  ASSERT_TRUE(Eventually([&] { return load.Taken() > taken_then; }, std::chrono::seconds(60)));
  const double recovered = Since(back);
  ASSERT_TRUE(Eventually([&] { return load.Taken() >= taken_then + 30; },
                         std::chrono::seconds(60)));
  ASSERT_NO_FATAL_FAILURE(Settle(load, "memcached restart", recovered));

  std::vector<std::string> tokens;
  {
    std::lock_guard lock(load.mu);
    tokens = load.tokens;
  }
  httplib::Client http("127.0.0.1", m.http_port);
  std::size_t completed = 0, gone = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    std::string last;
    bool settled = Eventually([&] {
      auto st = http.Get(("/api/v1/event/token/" + tokens[i]).c_str(),
                         {{"Authorization", "Bearer " + kToken}});
      if (!st) return false;
      last = std::to_string(st->status) + " " + st->body;
      if (st->status == 200 && st->body == "{\"status\":\"completed\"}\n") return ++completed, true;
      if (st->status == 400 && st->body == "Bad Request") return ++gone, true;
      return false;
    });
    EXPECT_TRUE(settled) << "event " << i << ": " << last;
  }
  std::cout << "[outage] messenger memcached restart: statuses completed " << completed
            << ", gone with the restart " << gone << "\n";
  EXPECT_GT(completed, 0u);
}

// The health checks while the database is away. The messenger's address keeps the driver's
// server selection time-out (30 s), which its inserts and network reads wait out, while each
// check's ping keeps to its 1 s limit, so new events are refused from the first check after the
// database went. HX_OUTAGE_DOWN_SECONDS keeps the database away that long (the outage
// benchmark's long outage; by default until the writer's check has failed twice), and
// HX_OUTAGE_HEARTBEAT sets the tick (2 s by default).
class MessengerHealthTest : public MessengerOutageTest {
 protected:
  void Servers(std::string& mongo, std::string& memcached) override {
    MessengerOutageTest::Servers(mongo, memcached);
    mongo = own_.Env("HX_TEST_MONGO");
  }
  static int EnvSeconds(const char* name, int fallback) {
    const char* value = std::getenv(name);
    const int n = value != nullptr ? std::atoi(value) : 0;
    return n > 0 ? n : fallback;
  }
  // How many records of the messenger's log hold every one of `texts`.
  std::size_t LogRecords(std::initializer_list<std::string_view> texts) const {
    std::stringstream text(LogText("logs-0"));
    std::size_t n = 0;
    for (std::string line; std::getline(text, line);) {
      bool all = true;
      for (auto t : texts) all = all && line.find(t) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }
};

TEST_F(MessengerHealthTest, WhileTheDatabaseIsAwayNewEventsAreRefusedWithinThreeTicks) {
  using Clock = Load::Clock;
  using std::chrono::seconds;
  heartbeat_ = EnvSeconds("HX_OUTAGE_HEARTBEAT", 2);
  const auto tick = seconds(heartbeat_);
  const int down_for = EnvSeconds("HX_OUTAGE_DOWN_SECONDS", 0);
  // Events taken before the checks noticed wait in the retry chain for the whole outage, and
  // workers enough to hold them all keep the pool's queue from filling before the checks notice,
  // so that what stops the events being taken is the checks.
  writer_ = "{retry_interval: 1, max_retry: 1000}";
  max_workers_ = 64;
  Load load;
  // A call held by the pool's full queue (its workers wait on the database) gives up within half
  // a tick and is sent again, so that a refusal shows when the checks cause it.
  load.deadline = std::chrono::duration_cast<std::chrono::milliseconds>(tick) / 2;
  const Messenger* started = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartUnderLoad(load, false, started));
  httplib::Client http("127.0.0.1", started->http_port);
  http.set_read_timeout(10, 0);
  auto list_status = [&] {
    auto res = http.Get("/api/v1/networks", {{"Authorization", "Bearer " + kToken}});
    return res ? res->status : -1;
  };
  ASSERT_EQ(list_status(), 200);
  auto first_refusal = [&](Clock::time_point since) -> std::optional<Clock::time_point> {
    std::lock_guard lock(load.mu);
    for (const auto& [at, answer] : load.refused_at) {
      if (at >= since && answer == "writer service is not healthy") return at;
    }
    return std::nullopt;
  };
  auto first_taken = [&](Clock::time_point since) -> std::optional<Clock::time_point> {
    std::lock_guard lock(load.mu);
    for (auto at : load.taken_at) {
      if (at >= since) return at;
    }
    return std::nullopt;
  };
  auto writer_failures = [&] { return LogRecords({"\"service is unhealthy\"", "MongoWriter"}); };
  const std::size_t failures_before = writer_failures();

  const auto went = Clock::now();
  ASSERT_TRUE(own_.Stop("mongo")) << own_.Output();
  std::optional<Clock::time_point> refused;
  const bool was_refused =
      Eventually([&] { return (refused = first_refusal(went)).has_value(); }, seconds(60));
  bool listed_500 = false;
  // Down until the writer's check has failed twice and the network list answered 500 (the
  // reader's check failed too), and for HX_OUTAGE_DOWN_SECONDS at least.
  const bool felt = was_refused && Eventually(
                                       [&] {
                                         listed_500 = listed_500 || list_status() == 500;
                                         return listed_500 && writer_failures() >= failures_before + 2 &&
                                                Clock::now() >= went + seconds(down_for);
                                       },
                                       seconds(60 + down_for));
  const auto back_at = Clock::now();
  ASSERT_TRUE(own_.Start("mongo")) << own_.Output();
  const auto back = Clock::now();
  ASSERT_TRUE(was_refused) << "no event refused with \"writer service is not healthy\"";
  ASSERT_TRUE(felt) << "network list answered 500: " << listed_500 << "; \"service is unhealthy\""
                    << " records of the writer: " << writer_failures() - failures_before;

  std::optional<Clock::time_point> again;
  ASSERT_TRUE(Eventually([&] { return (again = first_taken(back)).has_value(); }, seconds(60)))
      << "no event taken after the database was back";
  EXPECT_TRUE(Eventually([&] { return list_status() == 200; }, seconds(60)));

  // Taken while the database was away: only before the checks noticed.
  std::size_t taken_away = 0;
  std::optional<Clock::time_point> last_away;
  {
    std::lock_guard lock(load.mu);
    for (auto at : load.taken_at) {
      if (at < went || at >= back_at) continue;
      ++taken_away;
      last_away = at;
    }
  }
  auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  std::cout << "[outage] messenger MongoDB-wire server down for " << secs(back_at - went)
            << " s, heartbeat " << heartbeat_ << " s: taken while it was away " << taken_away
            << " (the last " << (last_away ? secs(*last_away - went) : 0.0)
            << " s after it went), first refused " << secs(*refused - went)
            << " s after it went, taken again " << secs(*again - back) << " s after it was back\n";
  RecordProperty("taken_while_away", static_cast<int>(taken_away));
  EXPECT_LE(*refused - went, 3 * tick);
  if (last_away) {
    EXPECT_LE(*last_away - went, 3 * tick);
  }
  EXPECT_LE(*again - back, 3 * tick);

  const std::size_t taken_then = load.Taken();
  ASSERT_TRUE(Eventually([&] { return load.Taken() >= taken_then + 30; }, seconds(60)));
  ASSERT_NO_FATAL_FAILURE(Settle(load, "MongoDB-wire outage", secs(*again - back)));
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
