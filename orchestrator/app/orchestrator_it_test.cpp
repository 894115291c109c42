// End to end: the orchestrator against the broker with PHP workers. Each test makes virtual
// hosts of its own ("hx-server-<unique>") with a work queue and a dead-letter exchange bound to a
// queue, and deletes them at the end. The PHP worker (testdata/recording_worker.php) appends
// "<id> <data>" for every message it handled to the file named by HX_WORKER_LOG.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <proton/annotation_key.hpp>
#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/message.hpp>
#include <proton/message_id.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/sender.hpp>
#include <proton/session.hpp>
#include <proton/tracker.hpp>
#include <proton/transport.hpp>
#include <sstream>
#include <thread>

#include "orchestrator/app/start.h"
#include "orchestrator/messaging/rabbitmq/address.h"
#include "orchestrator/tenants/http_client.h"
#include "pkg/errors/testing.h"
#include "pkg/http/listen.h"
#include "pkg/http/server/testing/hostile_checks.h"
#include "pkg/testenv/broker.h"
#include "pkg/testenv/private_servers.h"
#include "pkg/testenv/testenv.h"

extern char** environ;

namespace hx::orchestrator::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Polls `done` until it holds or the (generous) deadline passes.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds deadline = 40s) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The Unix seconds of a log line's "time=YYYY-MM-DDTHH:MM:SS...Z"; -1 without one.
std::int64_t LoggedUnixSeconds(const std::string& line) {
  auto at = line.find("time=");
  if (at == std::string::npos) return -1;
  std::tm tm{};
  if (::strptime(line.c_str() + at + 5, "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) return -1;
  return static_cast<std::int64_t>(::timegm(&tm));
}

int FreePort() {
  auto port = hx::http::FreePort();
  EXPECT_TRUE(port.has_value());
  return port ? *port : 0;
}

// The bytes of standard Base64 text (line breaks skipped).
std::string FromBase64(std::string_view text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    auto pos = kAlphabet.find(c);
    if (pos == std::string::npos) continue;
    bits = (bits << 6) | static_cast<std::uint32_t>(pos);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// The message annotations of a message read through the management API, as raw AMQP 1.0 bytes
// (the broker keeps them in a header, Base64 after a prefix).
std::string RawAnnotations(const json& message) {
  const auto& headers = message["properties"].value("headers", json::object());
  std::string text = headers.value("x-amqp-1.0-message-annotations", std::string());
  if (auto at = text.find("base64 is: "); at != std::string::npos) return FromBase64(text.substr(at + 11));
  return text;
}

// Sends one message over AMQP 1.0 and waits for the broker to accept it: message id, topic
// and, when given, "x-not-before" as a signed 64-bit annotation.
class OnePublish : public proton::messaging_handler {
 public:
  OnePublish(std::string url, std::string user, std::string password, std::string vhost,
             std::string queue, proton::message m)
      : url_(std::move(url)), user_(std::move(user)), password_(std::move(password)),
        vhost_(std::move(vhost)), queue_(std::move(queue)), message_(std::move(m)) {}

  void on_container_start(proton::container& c) override {
    proton::connection_options co;
    co.virtual_host("vhost:" + vhost_).user(user_).password(password_).sasl_enabled(true)
        .sasl_allow_insecure_mechs(true).sasl_allowed_mechs("PLAIN");
    c.connect(url_, co);
  }
  void on_connection_open(proton::connection& c) override {
    std::string version;
    for (const auto& [k, v] : c.properties())
      if (k == proton::symbol("version") && v.type() == proton::STRING) version = proton::get<std::string>(v);
    c.open_sender(rabbitmq::QueueAddress(rabbitmq::GenerationFromVersion(version), queue_));
  }
  void on_sendable(proton::sender& s) override {
    if (sent_) return;
    sent_ = true;
    s.send(message_);
  }
  void on_tracker_accept(proton::tracker& t) override {
    accepted = true;
    t.connection().close();
  }
  void on_tracker_reject(proton::tracker& t) override { Fail(t.connection(), "rejected"); }
  // The broker can end the session or the link with an error and keep the connection open (a
  // loaded broker's "internal error in channel"): the publication is over then too.
  void on_sender_error(proton::sender& s) override {
    Fail(s.connection(), "link: " + s.error().what());
  }
  void on_session_error(proton::session& s) override {
    Fail(s.connection(), "session: " + s.error().what());
  }
  void on_connection_error(proton::connection& c) override {
    Fail(c, "connection: " + c.error().what());
  }
  void on_error(const proton::error_condition& e) override {
    if (error.empty()) error = e.what();
  }

  bool accepted = false;
  std::string error;

 private:
  void Fail(proton::connection c, const std::string& what) {
    if (error.empty()) error = what;
    c.close();
  }

  std::string url_, user_, password_, vhost_, queue_;
  proton::message message_;
  bool sent_ = false;
};

// The broker of the test environment and what a test made on it.
class BrokerFixture : public testenv::BrokerTest {
 protected:
  void Prepare() override {
    api_ = {broker_->user(), broker_->password(), broker_->api_url()};
    queue_ = testenv::UniqueName("e2e-jobs");
    dir_ = fs::temp_directory_path() / testenv::UniqueName("hx-orch-e2e");
    fs::create_directories(dir_);
    worker_log_ = dir_ / "handled.log";
    ::setenv("HX_WORKER_LOG", worker_log_.c_str(), 1);
  }
  void TearDown() override {
    // The folder (configuration, logs, program output) stays after a failure, or with HX_KEEP set.
    if (!dir_.empty() && !HasFailure() && !std::getenv("HX_KEEP")) fs::remove_all(dir_);
  }

  // A tenant's virtual host with the work queue, a dead-letter exchange "dlx" and the queue
  // "dead" bound to it for the topic "orders".
  std::string MakeTenant() {
    std::string tenant = testenv::UniqueName("e2e");
    const std::string vhost = tenants::GetVHostFromTenant(tenant);
    EXPECT_TRUE(Target().MakeVHost(vhost, Target().amqp_user()));
    for (const std::string& q : {queue_, shared_queue(), std::string("dead")})
      EXPECT_TRUE(Target().MakeQueue(vhost, q));
    EXPECT_TRUE(Target().MakeExchange(vhost, "dlx"));
    EXPECT_TRUE(Target().Bind(vhost, "dlx", "dead", "orders"));
    return tenant;
  }
  // From here on tenants, publications, reads and the program's configuration use `broker`
  // (a test's private one) instead of the shared test broker.
  void UseBroker(testenv::Broker& broker) {
    target_ = &broker;
    api_ = {broker.user(), broker.password(), broker.api_url()};
  }
  testenv::Broker& Target() { return target_ != nullptr ? *target_ : *broker_; }
  // The queue of the global-shared group.
  std::string shared_queue() const { return queue_ + "-shared"; }

  void Publish(const std::string& tenant, const std::string& id, const std::string& data,
               std::optional<std::int64_t> not_before = std::nullopt, std::string queue = {}) {
    if (queue.empty()) queue = queue_;
    proton::message m;
    m.id(proton::message_id(id));
    m.body(proton::binary(data));
    m.inferred(true);  // the bytes as a data section
    m.durable(true);   // kept through a broker restart
    m.message_annotations().put(proton::annotation_key(proton::symbol("x-queue-publisher-topic")), std::string("orders"));
    m.message_annotations().put(proton::annotation_key(proton::symbol("x-trace-chain")), std::string("trace-" + id));
    if (not_before) m.message_annotations().put(proton::annotation_key(proton::symbol("x-not-before")), *not_before);
    auto creds = http::SplitUserInfo(Target().amqp());
    // A publication the broker failed (it has not accepted the message) is made again; each
    // waits a minute at most for the broker's answer.
    std::string errors;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      OnePublish h(creds.rest, creds.user, creds.password, tenants::GetVHostFromTenant(tenant),
                   queue, m);
      proton::container container(h);
      auto run = std::async(std::launch::async, [&] { container.run(); });
      if (run.wait_for(60s) != std::future_status::ready) {
        container.stop();  // thread-safe: ends the run and its connection
        run.wait();
        if (h.error.empty()) h.error = "no answer within 60 s";
      }
      if (h.accepted) return;
      errors += "\n  attempt " + std::to_string(attempt) + ": " + h.error;
    }
    FAIL() << "publish " << id << ":" << errors;
  }

  // Takes up to `count` messages of a queue through the management API.
  json Get(const std::string& tenant, const std::string& q, int count) {
    return Target().Take(tenants::GetVHostFromTenant(tenant), q, count);
  }

  bool Handled(const std::string& line) {
    return ("\n" + ReadAll(worker_log_)).find("\n" + line + "\n") != std::string::npos;
  }

  // The configuration with the given worker groups (YAML under "workers:").
  fs::path WriteConfig(const std::string& workers, int management_port) {
    const fs::path cfg = dir_ / "config.yaml";
    std::ofstream(cfg) << "log:\n  level: debug\n  path: " << (dir_ / "logs").string()
                       << "\nphp:\n  bin: /usr/bin/php\n"
                       << "scheduler:\n  path: " << (dir_ / "data").string() << "\n  interval: 200ms\n"
                       << "rabbitmq:\n  amqp:\n    addr: " << Target().amqp() << "\n  api:\n    addr: " << api_.rest
                       << "\n    auth:\n      user: " << api_.user << "\n      password: " << api_.password
                       << "\nmanagement:\n  enabled: true\n  host: 127.0.0.1:" << management_port
                       << "\n  window:\n    refresh_interval: 1s\n"
                       << "workers:\n" << workers;
    return cfg;
  }
  std::string WorkerYaml(const std::string& name, const std::string& type, const std::string& tenant,
                         std::string queue = {}, int amount = 1) {
    if (queue.empty()) queue = queue_;
    std::string y = "  " + name + ":\n    type: " + type + "\n";
    if (!tenant.empty()) y += "    tenant: " + tenant + "\n";
    return y + "    amount: " + std::to_string(amount) + "\n    restart:\n      delay: 1s\n    source: " + HX_APP_TESTDATA +
           "/recording_worker.php\n    message:\n      queue: " + queue + "\n      dlq_exchange: dlx\n";
  }

  // The management API of the running orchestrator.
  hx::Result<http::Response> Management(int port, const std::string& method, const std::string& path,
                                        const std::string& body = "") {
    return http::Do({.method = method, .url = "http://127.0.0.1:" + std::to_string(port) + path,
                     .user = {}, .password = {}, .body = body, .timeout = 10s});
  }
  json Group(int port, const std::string& group) {
    auto r = Management(port, "GET", "/orchestration/api/v1/groups/" + group);
    if (!r || r->status != 200) return json::object();
    return json::parse(r->body, nullptr, false);
  }

  http::UserInfo api_;
  std::string queue_;
  fs::path dir_, worker_log_;
  testenv::Broker* target_ = nullptr;
};

// The program, started with a configuration file; stopped with SIGTERM.
class Program {
 public:
  Program(const fs::path& config, const fs::path& output) {
    std::string bin = HX_ORCHESTRATOR_BIN, c = "--config", path = config.string(), start = "start";
    std::vector<char*> argv{bin.data(), c.data(), path.data(), start.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (::posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Program() { (void)Stop(); }
  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // The exit status after SIGTERM; -1 when it did not exit normally. The program stops within
  // 60 s by its own rule; one that is still there after 90 s is killed.
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + 90s;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST_F(BrokerFixture, DedicatedGroupHandlesDeadLettersDelaysAndScales) {
  const std::string tenant = MakeTenant();
  const int port = FreePort();
  const fs::path cfg = WriteConfig(WorkerYaml("jobs", "dedicated", tenant), port);
  Program program(cfg, dir_ / "output.txt");
  ASSERT_TRUE(program.Running());

  Publish(tenant, "e2e-1", "hello");
  Publish(tenant, "e2e-2", "fail on request");
  const auto due = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count() + 2;
  Publish(tenant, "e2e-3", "later", due);

  ASSERT_TRUE(Eventually([&] { return Handled("e2e-1 hello"); })) << ReadAll(worker_log_);
  // The delayed message went through the scheduler and came back to be handled.
  EXPECT_TRUE(Eventually([&] { return Handled("e2e-3 later"); })) << ReadAll(worker_log_);
  std::string published;  // the scheduler's record of its publication
  EXPECT_TRUE(Eventually([&] {
    std::istringstream log(ReadAll(dir_ / "logs" / "log.json"));
    for (std::string line; std::getline(log, line);)
      if (line.find("Scheduled message published") != std::string::npos &&
          line.find("e2e-3") != std::string::npos)
        published = line;
    return !published.empty();
  }));
  // ... not before its due second.
  EXPECT_GE(LoggedUnixSeconds(published), due) << published;
  EXPECT_FALSE(Handled("e2e-2 fail on request"));

  // The failed message is in the queue bound to the dead-letter exchange, with its reason.
  json dead = json::array();
  EXPECT_TRUE(Eventually([&] {
    for (auto& m : Get(tenant, "dead", 5)) dead.push_back(m);
    return !dead.empty();
  }));
  ASSERT_EQ(dead.size(), 1u) << dead.dump();
  EXPECT_EQ(dead[0]["payload"], "fail on request");
  EXPECT_EQ(dead[0]["routing_key"], "orders");
  EXPECT_EQ(dead[0]["properties"].value("message_id", ""), "e2e-2");
  const std::string annotations = RawAnnotations(dead[0]);
  for (const char* want : {"x-dlq-reason", "php-failure", "x-dlq-details",
                           "worker reported message handling failure", "x-trace-chain", "trace-e2e-2"})
    EXPECT_NE(annotations.find(want), std::string::npos) << want << " in " << dead[0].dump();

  // Scaling through the management API: one processor, then three.
  ASSERT_TRUE(Eventually([&] { return Group(port, "jobs").value("connections", 0) == 1; }));
  EXPECT_EQ(Group(port, "jobs").value("workers_alive", 0), 1);
  auto inc = Management(port, "PATCH", "/orchestration/api/v1/groups/jobs/workers/increase",
                        R"({"amount":2})");
  ASSERT_TRUE(inc.has_value()) << inc.error().message();
  EXPECT_EQ(inc->status, 200) << inc->body;
  EXPECT_TRUE(Eventually([&] { return Group(port, "jobs").value("workers_alive", 0) == 3; }))
      << Group(port, "jobs").dump();
  // The dashboard's data shows the group's three workers.
  std::string metrics;
  EXPECT_TRUE(Eventually([&] {
    auto r = Management(port, "GET", "/dashboard/api/v1/metrics");
    if (!r || r->status != 200) return false;
    metrics = r->body;
    auto j = json::parse(r->body, nullptr, false);
    if (!j.is_object() || !j.contains("groups")) return false;
    for (const auto& g : j["groups"])
      if (g.value("worker_count", 0) == 3) return true;
    return false;
  })) << metrics;

  // The messaging routes read the queue through the program's connection manager (the broker's
  // counts follow its statistics interval, hence the wait).
  json q;
  EXPECT_TRUE(Eventually([&] {
    auto info = Management(port, "GET", "/messaging/api/v1/" + tenant + "/queues/" + queue_ + "/info");
    if (!info || info->status != 200) return false;
    q = json::parse(info->body, nullptr, false);
    return q.is_object() && q.value("consumer_count", 0) == 1;
  })) << q.dump();
  EXPECT_EQ(q.value("host", ""), tenants::GetVHostFromTenant(tenant)) << q.dump();
  EXPECT_EQ(q.value("name", ""), queue_) << q.dump();

  EXPECT_EQ(program.Stop(), 0);
  const std::string out = ReadAll(dir_ / "output.txt");
  EXPECT_NE(out.find("[SYSTEM] Application started"), std::string::npos) << out;
  EXPECT_NE(out.find("[SYSTEM] Application stopped"), std::string::npos) << out;
}

// A virtual host made while the orchestrator runs is found by the tenant monitor and gets its
// consumers: its own orchestrator in the global-dedicated group, and one more source of the
// global-shared group's multi-consumer. The program scans the broker's virtual hosts every 60 s;
// this test runs the same start-up in process with a monitor that scans every second. The program's
// management server against clients that never end their request: its memory stays bounded, each
// such connection is closed, and ordinary requests are answered meanwhile.
TEST_F(BrokerFixture, ManagementServerHoldsUpAgainstHostileClients) {
  const std::string tenant = MakeTenant();
  const int port = FreePort();
  Program program(WriteConfig(WorkerYaml("jobs", "dedicated", tenant), port), dir_ / "output.txt");
  ASSERT_TRUE(program.Running());
  ASSERT_TRUE(Eventually([&] {
    auto r = Management(port, "GET", "/check/ping");
    return r && r->status == 200;
  }));
  hx::http::testing::ExpectHoldsUpAgainstHostileClients({.port = port, .pid = program.Pid()});
  auto after = Management(port, "GET", "/check/ping");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "pong");
}

TEST_F(BrokerFixture, GlobalGroupsTakeUpATenantMadeWhileRunning) {
  const std::string first = MakeTenant();
  const int port = FreePort();
  const fs::path cfg = WriteConfig(WorkerYaml("shared", "global-shared", "", shared_queue()) +
                                       WorkerYaml("tenants", "global-dedicated", ""),
                                   port);
  Services services = DefaultServices();
  services.tenants_monitor = [monitor = services.tenants_monitor](
                                 log::Logger logger, const std::string& addr, const std::string& user,
                                 const std::string& password, std::chrono::nanoseconds) {
    return monitor(std::move(logger), addr, user, password, 1s);
  };
  std::stop_source stop;
  hx::Status result;
  std::thread run([&] { result = Start(cfg.string(), std::move(services), stop.get_token()); });
  struct Join {
    std::stop_source& stop;
    std::thread& run;
    ~Join() {
      stop.request_stop();
      if (run.joinable()) run.join();
    }
  } join{stop, run};

  Publish(first, "d-1", "first tenant");
  Publish(first, "s-1", "first tenant shared", std::nullopt, shared_queue());
  EXPECT_TRUE(Eventually([&] { return Handled("d-1 first tenant"); })) << ReadAll(worker_log_);
  EXPECT_TRUE(Eventually([&] { return Handled("s-1 first tenant shared"); })) << ReadAll(worker_log_);
  const std::string second = MakeTenant();
  Publish(second, "d-2", "second tenant");
  Publish(second, "s-2", "second tenant shared", std::nullopt, shared_queue());
  EXPECT_TRUE(Eventually([&] { return Handled("d-2 second tenant"); })) << ReadAll(worker_log_);
  EXPECT_TRUE(Eventually([&] { return Handled("s-2 second tenant shared"); })) << ReadAll(worker_log_);
  // Two tenants (at least: the monitor also sees other "hx-server-" hosts of the broker).
  EXPECT_GE(Group(port, "tenants").value("connections", 0), 2);

  stop.request_stop();
  run.join();
  HX_EXPECT_OK(result);
}

// What takes the program's broker connection away while it works through a queue.
enum class Outage {
  kClosedByManagement,  // the shared broker's management API closes the test's connections
  kBrokerRestart,       // a broker of the test's own is stopped and started again
  kPortCut,             // the AMQP port of a broker of the test's own answers resets for a while
};

class OutageIT : public BrokerFixture, public ::testing::WithParamInterface<Outage> {
 protected:
  // Closes, through the management API, every client connection to `vhost`: the test's own
  // virtual host, so only the program's. The broker lists a new connection after a while.
  void CloseConnections(const std::string& vhost) {
    ASSERT_TRUE(Eventually([&] { return Target().CloseConnections(vhost) > 0; }))
        << "the broker lists no connection to " << vhost;
  }
  // How often the worker handled each message id.
  std::map<std::string, int> HandledIds() {
    std::map<std::string, int> ids;
    std::istringstream log(ReadAll(worker_log_));
    for (std::string line; std::getline(log, line);)
      if (!line.empty()) ++ids[line.substr(0, line.find(' '))];
    return ids;
  }
  // The first [SYSTEM] line of the program's output that holds every one of `parts`.
  std::string SystemLine(std::initializer_list<std::string> parts) {
    std::istringstream out(ReadAll(dir_ / "output.txt"));
    for (std::string line; std::getline(out, line);) {
      if (!line.starts_with("[SYSTEM] ")) continue;
      bool all = true;
      for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) return line;
    }
    return "";
  }
};

// The consumer's connection goes while deliveries wait unsettled; the program gets it back by
// itself, every message is handled, none more than twice (a delivery in a worker's hands at the
// cut, or one whose acceptance had not gone out yet, is handled, cannot be acknowledged any more,
// and comes again), and the queue ends empty.
TEST_P(OutageIT, ConsumerComesBackAndNothingIsLost) {
  std::unique_ptr<testenv::PrivateServers> own;
  std::unique_ptr<testenv::Broker> own_broker;
  if (GetParam() == Outage::kPortCut && !testenv::PrivateServers::CanCut()) {
    if (testenv::InCi()) FAIL() << "cutting a port needs root and nft (scripts/install-deps.sh)";
    GTEST_SKIP() << "cutting a port needs root and nft";
  }
  if (GetParam() != Outage::kClosedByManagement) {
    own = std::make_unique<testenv::PrivateServers>();
    ASSERT_TRUE(own->Start("rabbitmq")) << own->Output();
    auto b = testenv::Broker::At(own->Env("HX_TEST_AMQP"), own->Env("HX_TEST_RABBIT_HTTP"));
    ASSERT_TRUE(b.has_value()) << b.error() << "\n" << own->Output();
    own_broker = std::move(*b);
    UseBroker(*own_broker);
  }
  constexpr int kAmount = 2;
  constexpr int kBefore = 40, kAfter = 20;
  const std::string tenant = MakeTenant();
  const std::string vhost = tenants::GetVHostFromTenant(tenant);
  const int port = FreePort();
  Program program(WriteConfig(WorkerYaml("jobs", "dedicated", tenant, {}, kAmount), port),
                  dir_ / "output.txt");
  ASSERT_TRUE(program.Running());
  for (int i = 0; i < kBefore; ++i) Publish(tenant, "o-" + std::to_string(i), "slow");
  ASSERT_TRUE(Eventually([&] { return HandledIds().size() >= 5; })) << ReadAll(worker_log_);

  switch (GetParam()) {
    case Outage::kClosedByManagement:
      CloseConnections(vhost);
      break;
    case Outage::kBrokerRestart:
      ASSERT_TRUE(own->Restart("rabbitmq")) << own->Output();
      break;
    case Outage::kPortCut:
      // The cut lasts until the program has seen its connection go and has tried again at
      // least once against the closed port.
      ASSERT_TRUE(own->Cut("rabbitmq")) << own->Output();
      ASSERT_TRUE(Eventually([&] {
        return !SystemLine({"Reconnection to vhost " + vhost + " failed"}).empty();
      }, 120s)) << ReadAll(dir_ / "output.txt");
      ASSERT_TRUE(own->Uncut("rabbitmq")) << own->Output();
      break;
  }
  std::string back;
  ASSERT_TRUE(Eventually([&] {
    back = SystemLine({"AMQP connection to vhost " + vhost, "re-established"});
    return !back.empty();
  }, 180s)) << ReadAll(dir_ / "output.txt");
  EXPECT_NE(SystemLine({"AMQP connection to vhost " + vhost + " lost"}), "");
  for (int i = kBefore; i < kBefore + kAfter; ++i) Publish(tenant, "o-" + std::to_string(i), "slow");

  std::map<std::string, int> ids;
  EXPECT_TRUE(Eventually([&] {
    ids = HandledIds();
    return ids.size() == static_cast<std::size_t>(kBefore + kAfter);
  }, 60s)) << ids.size() << " of " << kBefore + kAfter << " handled";
  EXPECT_EQ(program.Stop(), 0);
  int duplicates = 0;
  for (const auto& [id, times] : ids) {
    EXPECT_TRUE(id.starts_with("o-")) << id;
    EXPECT_LE(times, 2) << id;
    duplicates += times - 1;
  }
  // Closed from outside, the connection goes at once: what comes twice is the delivery in each
  // worker's hands, and the one each worker handled just before, whose acceptance waited for the
  // connection's next pass when the connection went (a busy machine delays that pass). A broker
  // that shuts down may also drop the last acknowledgements it got.
  if (GetParam() == Outage::kClosedByManagement) {
    EXPECT_LE(duplicates, 2 * kAmount);
  }
  EXPECT_EQ(Get(tenant, queue_, 100).size(), 0u) << "left in the queue";
  // The figures of the run, for the record (the program measures its own recovery).
  RecordProperty("duplicates", duplicates);
  RecordProperty("recovery", back);
  std::cout << "handled " << ids.size() << ", duplicates " << duplicates << "; " << back << "\n";
}

INSTANTIATE_TEST_SUITE_P(Outages, OutageIT,
                         ::testing::Values(Outage::kClosedByManagement, Outage::kBrokerRestart,
                                           Outage::kPortCut),
                         [](const ::testing::TestParamInfo<Outage>& info) -> std::string {
                           switch (info.param) {
                             case Outage::kClosedByManagement: return "ClosedByManagement";
                             case Outage::kBrokerRestart: return "BrokerRestart";
                             case Outage::kPortCut: return "PortCut";
                           }
                           return "";
                         });

}  // namespace
}  // namespace hx::orchestrator::app
