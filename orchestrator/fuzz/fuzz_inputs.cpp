#include "orchestrator/fuzz/fuzz_inputs.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <proton/error.hpp>
#include <proton/message.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/fuzzing/http_exchange.h"
#include "pkg/fuzzing/invariant.h"
#include "pkg/fuzzing/splits.h"
#include "orchestrator/actor/engine.h"
#include "orchestrator/actor/messages.h"
#include "orchestrator/actor/workers/consumer/tcp_manager.h"
#include "orchestrator/config/config.h"
#include "orchestrator/management/plugins/dashboard/dashboard.h"
#include "orchestrator/management/plugins/messaging/messaging.h"
#include "orchestrator/management/plugins/orchestration/orchestration.h"
#include "orchestrator/management/plugins/telemetry/telemetry.h"
#include "orchestrator/management/web.h"
#include "orchestrator/messaging/memory_source.h"
#include "orchestrator/messaging/rabbitmq/connection.h"
#include "orchestrator/messaging/rabbitmq/management.h"
#include "orchestrator/report/report.h"
#include "orchestrator/tenants/tenants.h"

namespace hx::orchestrator::fuzz {
namespace {

using hx::fuzz::Check;
using hx::fuzz::Splits;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A worker process that is only its output pipes: it reports "server ok" when started and ends
// when killed. Its replies come over the connection the test accepts.
class PipeWorker final : public workers::Command {
 public:
  ~PipeWorker() override {
    Kill();
    for (int fd : {out_[1], err_[1]})
      if (fd >= 0) ::close(fd);
  }
  hx::Status Start() override {
    if (::pipe2(out_, O_CLOEXEC) != 0 || ::pipe2(err_, O_CLOEXEC) != 0)
      return std::unexpected(hx::FromErrno(errno, "pipe"));
    static constexpr std::string_view kReady = "server ok\n";
    Check(::write(out_[1], kReady.data(), kReady.size()) == static_cast<ssize_t>(kReady.size()),
          "worker reports ready");
    return {};
  }
  void Kill() override {
    std::lock_guard lock(mu_);
    if (killed_) return;
    killed_ = true;
    for (int* fd : {&out_[1], &err_[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    cv_.notify_all();
  }
  int StdoutPipe() override { return out_[0]; }
  int StderrPipe() override { return err_[0]; }
  std::string String() const override { return "pipe worker"; }
  hx::Status Wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return killed_; });
    return {};
  }

 private:
  int out_[2] = {-1, -1};
  int err_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable cv_;
  bool killed_ = false;
};

// Accepts the manager's connection, writes `replies` in pieces, ends its side and reads what the
// manager sends until it closes. Ends early when `done` is signalled.
void ServeReplies(int listener, int done, std::string_view replies, Splits splits) {
  pollfd wait[2] = {{listener, POLLIN, 0}, {done, POLLIN, 0}};
  if (::poll(wait, 2, 10000) <= 0 || wait[0].revents == 0) return;
  const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return;
  while (!replies.empty()) {
    const std::size_t n = std::min(splits.Next(), replies.size());
    if (::send(conn, replies.data(), n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
    replies.remove_prefix(n);
    std::this_thread::yield();
  }
  ::shutdown(conn, SHUT_WR);
  char sink[4096];
  for (;;) {
    pollfd in[2] = {{conn, POLLIN, 0}, {done, POLLIN, 0}};
    if (::poll(in, 2, 10000) <= 0 || in[0].revents == 0) break;
    if (::recv(conn, sink, sizeof sink, 0) <= 0) break;
  }
  ::close(conn);
}

int Listen(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Check(fd >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  Check(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0,
        "listen on loopback");
  port = ntohs(addr.sin_port);
  return fd;
}

bool Ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Reads every key below `key` in every value form, `budget` keys at most.
void ReadAll(const config::Config& c, const std::string& key, int depth, int& budget) {
  if (--budget < 0 || depth > 8) return;
  (void)c.Exists(key);
  (void)c.String(key);
  (void)c.Bool(key);
  (void)c.Duration(key);
  (void)c.Raw(key);
  (void)c.MustString(key);
  (void)c.MustDuration(key);
  if (auto d = c.Duration(key); d.count() != 0) (void)config::RequireMilliseconds(key, d);
  for (const std::string& child : c.Keys(key)) {
    ReadAll(c, key.empty() ? child : key + "." + child, depth + 1, budget);
    if (budget < 0) return;
  }
  if (!key.empty()) {
    const config::Config sub = c.Sub(key);
    for (const std::string& child : sub.Keys("")) (void)sub.String(child);
  }
}

// A group supervisor that answers the count of its workers and takes every command.
class Supervisor final : public actor::Actor {
 public:
  hx::Status Receive(actor::Context& ctx) override {
    if (ctx.As<actor::CountAlive>()) ctx.Respond(actor::CountAliveResponse{1, 3});
    return {};
  }
};

class MemoryQueue final : public orchestrator::messaging::Queue {
 public:
  explicit MemoryQueue(std::string name) : name_(std::move(name)) {}
  hx::Result<orchestrator::messaging::QueueInfo> Info(std::stop_token) override {
    return orchestrator::messaging::QueueInfo{"hx-server", name_, "classic", false, 0, 3};
  }
  hx::Status Purge(std::stop_token) override { return {}; }

 private:
  std::string name_;
};

// The management server with every plug-in over stand-ins in memory, made once for the process
// and serving to its end, as the program's does.
struct Management {
  Management() {
    engine.Spawn([] { return std::make_unique<Supervisor>(); }, "orchestrator", "jobs");
    auto telemetry = management::telemetry::NewTelemetry("HX-Orchestrator", "1.0");
    Check(telemetry.has_value(), "telemetry is made");
    telemetry_ = *telemetry;
    auto messaging = std::make_shared<management::messaging::Messaging>(
        log::Logger(),
        [](const std::string& tenant, const std::string& queue)
            -> hx::Result<std::shared_ptr<orchestrator::messaging::Queue>> {
          if (tenant == "down") return hx::Fail(hx::kUnavailable, "no broker");
          return std::make_shared<MemoryQueue>(queue);
        },
        [](std::stop_token, const std::string& tenant, const std::string& queue,
           log::Logger) -> hx::Result<std::shared_ptr<orchestrator::messaging::MessageConsumer>> {
          // The request's own texts go into the messages, and so into the export's JSON.
          auto source = std::make_shared<orchestrator::messaging::MemorySource>();
          for (const char* id : {"m1", "m2", "m3"})
            source->Push({.id = id, .topic = tenant, .data = queue, .tenant = tenant});
          return source;
        },
        std::chrono::seconds(5), std::chrono::seconds(5));
    auto web = management::NewWeb(
        {management::WithHost("127.0.0.1:0"), management::WithBasicAuth("admin", "s3cret"),
         management::WithPlugin(
             std::make_shared<management::orchestration::Orchestration>(engine, log::Logger())),
         management::WithPlugin(messaging), management::WithPlugin(telemetry_),
         management::WithPlugin(std::make_shared<management::dashboard::Dashboard>(
             std::make_shared<report::DefaultReport>(std::chrono::minutes(30),
                                                     std::chrono::seconds(1))))});
    Check(web.has_value(), "the management server is made");
    server = std::move(*web);
    std::thread([this] { (void)server->Serve(); }).detach();
    const auto end = Clock::now() + 10s;
    while (server->Port() == 0 && Clock::now() < end) std::this_thread::sleep_for(1ms);
    Check(server->Port() != 0, "the management server listens");
  }

  actor::Engine engine;
  std::shared_ptr<management::telemetry::Telemetry> telemetry_;
  std::unique_ptr<management::Web> server;
};

}  // namespace

void ManagementRequests(const std::uint8_t* data, std::size_t size) {
  static Management* management = new Management;  // lives to the end of the process
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  hx::fuzz::CheckStatusLine(hx::fuzz::ExchangeHttp(management->server->Port(), request));
}

void WorkerReplies(const std::uint8_t* data, std::size_t size) {
  int port = 0;
  const int listener = Listen(port);
  const int done = ::eventfd(0, EFD_CLOEXEC);
  const std::string replies(reinterpret_cast<const char*>(data), size);
  std::thread worker(ServeReplies, listener, done, std::string_view(replies), Splits(replies));

  auto manager = std::make_shared<consumer::TCPManager>(port, 1, std::make_unique<PipeWorker>(),
                                                        log::Logger());
  Check(manager->Start(nullptr).has_value(), "manager starts");
  for (int i = 1; i <= 4; ++i) {
    int token;
    if (manager->Available().Recv(token, {}, Clock::now() + 10s) != ChanStatus::kOk) break;
    auto handled = manager->Handle({std::to_string(i), "fuzz", "{}", "trace"}, 10s);
    if (!handled) {
      // The stream always ends after the input: the worker went away, which a handling sees as
      // a lost connection, a failed write or a stopped manager, never as its time running out.
      const std::error_code kinds[] = {consumer::kConnectionLost, consumer::kManagerStopped,
                                       consumer::kAlreadyClosed, consumer::kWriteFailed,
                                       consumer::kNoConnection};
      Check(std::any_of(std::begin(kinds), std::end(kinds),
                        [&](const std::error_code& kind) { return hx::is(handled.error(), kind); }),
            "a cut reply stream is a lost worker");
      break;
    }
  }
  manager->Stop(false);
  const std::uint64_t one = 1;
  Check(::write(done, &one, sizeof one) == sizeof one, "signal done");
  worker.join();
  ::close(listener);
  ::close(done);
  // The manager's watchers end once it stopped; wait for them so that nothing of this input
  // outlives it.
  std::weak_ptr<consumer::TCPManager> left = manager;
  manager.reset();
  const auto end = Clock::now() + 10s;
  while (!left.expired() && Clock::now() < end) std::this_thread::sleep_for(1ms);
  Check(left.expired(), "the manager's threads end after it stopped");
}

void AmqpMessage(const std::uint8_t* data, std::size_t size) {
  proton::message m;
  try {
    m.decode(std::vector<char>(data, data + size));
  } catch (const proton::error&) {
    return;  // not a message: the client library refuses it before the consumer sees it
  }
  const rabbitmq::IncomingMessage in = rabbitmq::DecodeMessage(m);
  const consumer::NewMessageReceived msg{
      in.message_id.value_or("urn:uuid:00000000-0000-7000-8000-000000000000"),
      in.publisher_topic ? *in.publisher_topic : in.routing_key ? *in.routing_key : "unknown",
      in.data.value_or(""), in.trace.value_or("")};
  const std::string json = consumer::EncodeMessage(msg);
  const std::string header = consumer::FrameHeader(json.size());
  Check(header.size() == 21 && header.starts_with("SIZE=") &&
            std::stoull(header.substr(5)) == json.size(),
        "frame header gives the JSON length");
  const auto read = nlohmann::json::parse(json, nullptr, false);
  Check(read.is_object() && read.size() == 4, "frame JSON is an object of four fields");
  const std::pair<const char*, const std::string*> fields[] = {
      {"id", &msg.Id}, {"topic", &msg.Topic}, {"data", &msg.Data}, {"trace", &msg.Trace}};
  for (const auto& [name, value] : fields) {
    Check(read.contains(name) && read[name].is_string(), "frame field is a string");
    if (Ascii(*value)) Check(read[name].get<std::string>() == *value, "frame field reads back");
  }
}

void ConfigFile(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto c = config::Config::FromYaml(text);
  if (!c) return;
  int budget = 2000;
  ReadAll(*c, "", 0, budget);
}

void BrokerReplies(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto tenants = tenants::TenantsFromVHostList(body);
    if (!tenants) return;
    const auto entries = nlohmann::json::parse(body, nullptr, false);
    Check(entries.is_array() && tenants->size() <= entries.size(), "one tenant per vhost at most");
    return;
  }
  auto info = rabbitmq::QueueInfoFromJson(body, "vhost", "queue");
  if (!info) return;
  Check(info->Host == "vhost" && info->Name == "queue", "the description names what was asked");
}

void ScheduledMessageRecord(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = messaging::ScheduledMessageFromJson(text);
  if (!read) return;
  auto again = messaging::ScheduledMessageFromJson(messaging::ToJson(*read));
  Check(again.has_value(), "a scheduled message writes back to a text that reads");
  const std::pair<const std::string*, const std::string*> texts[] = {
      {&read->Queue, &again->Queue},
      {&read->Tenant, &again->Tenant},
      {&read->MessageId, &again->MessageId},
      {&read->Trace, &again->Trace},
      {&read->Topic, &again->Topic}};
  for (const auto& [first, second] : texts) {
    if (Ascii(*first)) Check(*first == *second, "a scheduled message's text reads back");
  }
  Check(read->Data == again->Data, "a scheduled message's body reads back");
}

}  // namespace hx::orchestrator::fuzz
