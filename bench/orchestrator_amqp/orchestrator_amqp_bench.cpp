// Messages per second from a tenant queue on the broker through the orchestrator (the RabbitMQ
// consumer feeding the consumer actor, its processors and PHP workers that answer at once),
// against a bare Proton receiver that accepts the same messages from the same queue with the
// same link credit. Every round makes a virtual host and a queue of its own through the
// management API, fills the queue, drains it with the bare receiver, fills it again and drains
// it through the orchestrator; the virtual host is deleted at the end. Both rates are timed
// from the first delivery to the last accept; the medians of the rounds and their ratio are
// printed. Never fails the build: a missing broker only prints why.
//   hx_orchestrator_amqp_bench [messages=20000] [rounds=3] [processors=16] [credit=50]
// Broker: HX_TEST_AMQP (amqp://user:password@host:port) and HX_TEST_RABBIT_HTTP
// (http://user:password@host:port). With HX_BENCH_BROKER_PID set to the broker's process id (a
// broker on this machine), the broker's CPU time per message is printed for both sides.
#include <proton/annotation_key.hpp>
#include <proton/binary.hpp>
#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/delivery.hpp>
#include <proton/message.hpp>
#include <proton/message_id.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/receiver.hpp>
#include <proton/receiver_options.hpp>
#include <proton/sender.hpp>
#include <proton/tracker.hpp>
#include <proton/work_queue.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orchestrator/actor/workers/consumer/consumer.h"
#include "orchestrator/messaging/rabbitmq/rabbitmq.h"
#include "orchestrator/tenants/http_client.h"
#include "orchestrator/tenants/tenants.h"

namespace hx::orchestrator {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kQueue[] = "bench";
constexpr char kPayload[] = "{\"payload\":1}";

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// CPU time of this process (every thread) and of its ended children, in microseconds.
struct Cpu {
  double self = 0, children = 0;
  static Cpu Now() {
    auto us = [](const rusage& u) {
      return u.ru_utime.tv_sec * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_sec * 1e6 +
             u.ru_stime.tv_usec;
    };
    rusage s{}, c{};
    ::getrusage(RUSAGE_SELF, &s);
    ::getrusage(RUSAGE_CHILDREN, &c);
    return {us(s), us(c)};
  }
};

// CPU time of the broker's process in microseconds when HX_BENCH_BROKER_PID names a local one,
// else none.
std::optional<double> BrokerCpu() {
  const char* pid = std::getenv("HX_BENCH_BROKER_PID");
  if (pid == nullptr || *pid == '\0') return std::nullopt;
  std::ifstream in(std::string("/proc/") + pid + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; fields >> f; ++i)
    if (i == 14 || i == 15) ticks += std::stod(f);  // utime, stime
  return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void PrintBrokerCpu(const char* side, std::optional<double> before, int n) {
  auto after = BrokerCpu();
  if (before && after) std::printf("  %s, broker CPU per message: %.0f us\n", side, (*after - *before) / n);
}

// ---- the management API ----

struct Broker {
  std::string amqp;  // with credentials
  rabbitmq::ManagementApi api;

  long Call(const std::string& method, const std::string& path, const std::string& body = "",
            std::string* out = nullptr) const {
    auto r = http::Do({.method = method, .url = api.addr + path, .user = api.user,
                       .password = api.password, .body = body, .timeout = 30s});
    if (!r) return 0;
    if (out) *out = r->body;
    return r->status;
  }
  bool MakeVHost(const std::string& vhost) const {
    const auto v = http::EscapePathSegment(vhost);
    return Call("PUT", "/api/vhosts/" + v) < 300 &&
           Call("PUT", "/api/permissions/" + v + "/" + http::EscapePathSegment(api.user),
                R"({"configure":".*","write":".*","read":".*"})") < 300;
  }
  // The queue made anew and empty. Deleting it (rather than purging it) also drops the
  // deliveries that the broker hands back late from a receiver that has just closed.
  bool MakeQueue(const std::string& vhost) const {
    const auto q = "/api/queues/" + http::EscapePathSegment(vhost) + "/" + kQueue;
    Call("DELETE", q);
    return Call("PUT", q, R"({"durable":true,"auto_delete":false,"arguments":{}})") < 300;
  }
  void DropVHost(const std::string& vhost) const {
    Call("DELETE", "/api/vhosts/" + http::EscapePathSegment(vhost));
  }
};

proton::connection_options Options(const Broker& broker, const std::string& vhost) {
  auto creds = http::SplitUserInfo(broker.amqp);
  proton::connection_options co;
  co.virtual_host("vhost:" + vhost);
  if (!creds.user.empty()) {
    co.user(creds.user);
    co.password(creds.password);
    co.sasl_enabled(true);
    co.sasl_allow_insecure_mechs(true);
    co.sasl_allowed_mechs("PLAIN");
  }
  return co;
}

std::string Url(const Broker& broker) { return http::SplitUserInfo(broker.amqp).rest; }

// The queue's address for the broker that opened `c`.
std::string QueueAddressOf(const proton::connection& c) {
  auto gen = rabbitmq::BrokerGeneration::kNative;
  for (const auto& [k, v] : c.properties())
    if (k == proton::symbol("version") &&
        (v.type() == proton::STRING || v.type() == proton::SYMBOL))
      gen = rabbitmq::GenerationFromVersion(proton::coerce<std::string>(v));
  return rabbitmq::QueueAddress(gen, kQueue);
}

// Runs a container for `handler` until its connections end, or stops it after `limit`.
void Run(proton::messaging_handler& handler, const char* what,
         std::chrono::seconds limit = 300s) {
  proton::container c(handler);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread t([&] {
    try {
      c.run();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", what, e.what());
    }
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  if (!cv.wait_for(lock, limit, [&] { return done; })) {
    std::fprintf(stderr, "%s: no end after %llds\n", what, static_cast<long long>(limit.count()));
    c.stop();
  }
  lock.unlock();
  t.join();
}

// ---- filling the queue ----

// Sends `n` messages as fast as the link credit allows and waits for every outcome.
class Filler : public proton::messaging_handler {
 public:
  Filler(const Broker& broker, std::string vhost, int n)
      : broker_(broker), vhost_(std::move(vhost)), n_(n) {}

  int Accepted() const { return accepted_; }

  void on_container_start(proton::container& c) override {
    c.connect(Url(broker_), Options(broker_, vhost_));
  }
  void on_connection_open(proton::connection& c) override {
    c.open_sender(QueueAddressOf(c));
  }
  void on_sendable(proton::sender& s) override {
    while (s.credit() > 0 && sent_ < n_) {
      proton::message m;
      m.id(proton::message_id("bench-" + vhost_ + "-" + std::to_string(sent_)));
      m.message_annotations().put(proton::annotation_key(proton::symbol("x-queue-publisher-topic")),
                                  proton::value(std::string("bench")));
      m.body(proton::binary(std::string(kPayload)));
      m.inferred(true);
      m.durable(true);
      s.send(m);
      ++sent_;
    }
  }
  void on_tracker_accept(proton::tracker& t) override {
    if (++accepted_ == n_) t.connection().close();
  }
  void on_tracker_reject(proton::tracker& t) override { t.connection().close(); }
  void on_tracker_release(proton::tracker& t) override { t.connection().close(); }
  void on_transport_error(proton::transport&) override {}
  void on_error(const proton::error_condition& e) override {
    std::fprintf(stderr, "fill: %s\n", e.what().c_str());
  }

 private:
  const Broker& broker_;
  std::string vhost_;
  int n_;
  int sent_ = 0;
  int accepted_ = 0;
};

bool Fill(const Broker& broker, const std::string& vhost, int n) {
  if (!broker.MakeQueue(vhost)) {
    std::fprintf(stderr, "fill: could not make the queue\n");
    return false;
  }
  Filler filler(broker, vhost, n);
  Run(filler, "fill");
  return filler.Accepted() == n;
}

// ---- (a) the bare receiver ----

// Takes `n` messages with the orchestrator's credit rule (`credit` at first, one more for every
// settled delivery) and accepts each at once.
class BareReceiver : public proton::messaging_handler {
 public:
  BareReceiver(const Broker& broker, std::string vhost, int n, int credit)
      : broker_(broker), vhost_(std::move(vhost)), n_(n), credit_(credit) {}

  std::optional<double> Rate() const {
    if (accepted_ != n_) return std::nullopt;
    return n_ / Seconds(first_, last_);
  }

  void on_container_start(proton::container& c) override {
    c.connect(Url(broker_), Options(broker_, vhost_));
  }
  void on_connection_open(proton::connection& c) override {
    c.open_receiver(QueueAddressOf(c),
                    proton::receiver_options().credit_window(0).auto_accept(false));
  }
  void on_receiver_open(proton::receiver& r) override { r.add_credit(credit_); }
  void on_message(proton::delivery& d, proton::message& m) override {
    if (accepted_ == 0) first_ = Clock::now();
    // Read the body as the orchestrator does, so that both sides decode what they receive.
    bytes_ += rabbitmq::DecodeMessage(m).data.value_or("").size();
    d.accept();
    d.receiver().add_credit(1);
    if (++accepted_ == n_) {
      last_ = Clock::now();
      d.connection().close();
    }
  }
  void on_transport_error(proton::transport&) override {}
  void on_error(const proton::error_condition& e) override {
    std::fprintf(stderr, "bare receiver: %s\n", e.what().c_str());
  }

 private:
  const Broker& broker_;
  std::string vhost_;
  int n_, credit_;
  int accepted_ = 0;
  std::size_t bytes_ = 0;
  Clock::time_point first_, last_;
};

std::optional<double> Bare(const Broker& broker, const std::string& vhost, int n, int credit) {
  BareReceiver receiver(broker, vhost, n, credit);
  const Cpu before = Cpu::Now();
  const auto broker_before = BrokerCpu();
  Run(receiver, "bare receiver");
  const Cpu after = Cpu::Now();
  PrintBrokerCpu("bare receiver", broker_before, n);
  std::printf("  bare receiver, CPU per message: %.0f us\n", (after.self - before.self) / n);
  return receiver.Rate();
}

// ---- (b) through the orchestrator ----

// Stamps the first delivery handed out and counts the accepts.
struct Tally {
  explicit Tally(int n) : target(n) {}
  const int target;
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  int accepted = 0;
  int other = 0;  // released or rejected
  Clock::time_point first, last;
  // Summed over the deliveries, in nanoseconds: waiting in Consume, from the delivery to its
  // accept (the PHP worker's turn), and the accept itself.
  std::atomic<std::int64_t> wait_ns{0}, handle_ns{0}, accept_ns{0};

  void Delivered() {
    std::lock_guard lock(mu);
    if (!started) {
      started = true;
      first = Clock::now();
    }
  }
  void Settled(bool accept) {
    std::lock_guard lock(mu);
    if (!accept) {
      ++other;
      return;
    }
    if (++accepted == target) {
      last = Clock::now();
      cv.notify_all();
    }
  }
};

class CountedDelivery : public messaging::MessageConsumed {
 public:
  CountedDelivery(messaging::Delivery inner, Tally* tally)
      : inner_(std::move(inner)), tally_(tally), delivered_(Clock::now()) {}
  hx::Status Ack() override {
    const auto start = Clock::now();
    auto s = inner_->Ack();
    const auto end = Clock::now();
    tally_->handle_ns += std::chrono::nanoseconds(start - delivered_).count();
    tally_->accept_ns += std::chrono::nanoseconds(end - start).count();
    tally_->Settled(static_cast<bool>(s));
    return s;
  }
  std::optional<std::string> Data() const override { return inner_->Data(); }
  hx::Status Discard() override {
    tally_->Settled(false);
    return inner_->Discard();
  }
  bool HasDLQ() const override { return inner_->HasDLQ(); }
  std::string Id() const override { return inner_->Id(); }
  hx::Status Nack() override {
    tally_->Settled(false);
    return inner_->Nack();
  }
  hx::Result<std::int64_t> NotBefore() const override { return inner_->NotBefore(); }
  std::string Queue() const override { return inner_->Queue(); }
  hx::Status SendToDLQ(const messaging::DLQReason& r) override { return inner_->SendToDLQ(r); }
  std::string Tenant() const override { return inner_->Tenant(); }
  std::string Topic() const override { return inner_->Topic(); }
  std::string Trace() const override { return inner_->Trace(); }

 private:
  messaging::Delivery inner_;
  Tally* tally_;
  const Clock::time_point delivered_;
};

// The RabbitMQ consumer, opened only once every PHP worker is ready, so that the clock does not
// include the workers' start; its deliveries are counted.
class BenchSource : public messaging::MessageConsumer {
 public:
  explicit BenchSource(Tally* tally) : tally_(tally) {}
  void Open(std::shared_ptr<messaging::MessageConsumer> inner) {
    std::lock_guard lock(mu_);
    inner_ = std::move(inner);
    cv_.notify_all();
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (inner_) inner_->Close();
    cv_.notify_all();
  }
  hx::Result<messaging::Delivery> Consume(std::stop_token stop) override {
    std::shared_ptr<messaging::MessageConsumer> inner;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, stop, [&] { return inner_ != nullptr || closed_; });
      if (stop.stop_requested()) return hx::Fail(hx::kCanceled, "context canceled");
      if (closed_) return hx::Fail(hx::kClosed, "closed");
      inner = inner_;
    }
    const auto start = Clock::now();
    auto d = inner->Consume(stop);
    if (!d) return d;
    tally_->wait_ns += std::chrono::nanoseconds(Clock::now() - start).count();
    tally_->Delivered();
    return messaging::Delivery(std::make_shared<CountedDelivery>(std::move(*d), tally_));
  }

 private:
  Tally* tally_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::shared_ptr<messaging::MessageConsumer> inner_;
  bool closed_ = false;
};

consumer::PHPOptions Php() {
  return {.Bin = "php", .ServerSrc = HX_BENCH_WORKER, .Timeout = 1h, .MaxMessages = "100000000",
          .MemoryLimitMB = "512", .BreathTime = "0", .BreathAfter = "0"};
}

std::optional<double> Orchestrated(const Broker& broker, const std::string& vhost, int n,
                                   int processors, int credit) {
  Tally tally(n);
  auto source = std::make_shared<BenchSource>(&tally);
  auto report = std::make_shared<consumer::MemoryReport>();
  auto manager = std::make_shared<rabbitmq::AmqpManager>(broker.amqp, broker.api);
  std::optional<double> rate;
  Cpu before, after;
  std::optional<double> broker_before;
  {
    actor::Engine engine;
    consumer::Options o{.GroupIdentifier = "bench", .GroupType = "dedicated",
                        .Amount = processors, .Scheduler = nullptr, .PHP = Php()};
    std::vector<consumer::Option> opts{
        consumer::WithSource([source](log::Logger) {
          return hx::Result<std::shared_ptr<messaging::MessageConsumer>>(source);
        }, rabbitmq::TenantFromVHost(vhost)),
        consumer::WithReport(report)};
    auto pid = engine.Spawn(consumer::NewConsumer(log::Logger(), o, opts), "consumer", "bench");
    const auto deadline = Clock::now() + 60s;
    for (;;) {
      int active = 0;
      for (auto& [id, w] : report->Workers()) active += w->Status.Get() == "Active";
      if (active == processors) break;
      if (Clock::now() > deadline) {
        std::fprintf(stderr, "orchestrated: the PHP workers did not start\n");
        engine.Poison(pid).wait();
        return std::nullopt;
      }
      std::this_thread::sleep_for(5ms);
    }
    auto rmq = rabbitmq::Consumer::New({}, *manager, vhost, kQueue,
                                       {rabbitmq::WithPrefetch(credit)});
    if (!rmq) {
      std::fprintf(stderr, "orchestrated: %s\n", rmq.error().message().c_str());
    } else {
      before = Cpu::Now();
      broker_before = BrokerCpu();
      source->Open(*rmq);
      std::unique_lock lock(tally.mu);
      if (tally.cv.wait_for(lock, 300s, [&] { return tally.accepted >= n; })) {
        after = Cpu::Now();
        PrintBrokerCpu("orchestrator", broker_before, n);
        rate = n / Seconds(tally.first, tally.last);
        std::printf("  orchestrator, mean per message: waiting for a delivery %.0f us, PHP worker "
                    "%.0f us, accept %.0f us\n",
                    tally.wait_ns / 1e3 / n, tally.handle_ns / 1e3 / n, tally.accept_ns / 1e3 / n);
      } else
        std::fprintf(stderr, "orchestrated: %d of %d accepted (%d released or rejected)\n",
                     tally.accepted, n, tally.other);
    }
    engine.Poison(pid).wait();
    source->Close();
  }
  (void)manager->Close();
  // The PHP workers have ended: their CPU time is counted now, with that of their start.
  if (rate)
    std::printf("  orchestrator, CPU per message: %.0f us (PHP workers with their start: %.0f us)\n",
                (after.self - before.self) / n, (Cpu::Now().children - before.children) / n);
  return rate;
}

// ---- report ----

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

void PrintConditions() {
  std::time_t now = std::time(nullptr);
  char when[64];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
  std::string cpu, load;
  std::ifstream info("/proc/cpuinfo");
  for (std::string l; std::getline(info, l);)
    if (l.rfind("model name", 0) == 0) {
      cpu = l.substr(l.find(':') + 2);
      break;
    }
  std::ifstream("/proc/loadavg") >> load;
  std::printf("date: %s\ncpu: %s (%u threads), load average (1 min): %s\n", when, cpu.c_str(),
              std::thread::hardware_concurrency(), load.c_str());
#ifndef NDEBUG
  std::printf("WARNING: assertions are on (not an optimised build)\n");
#endif
  std::fflush(stdout);
}

int Arg(int argc, char** argv, int i, int fallback) {
  if (argc <= i) return fallback;
  const int v = std::atoi(argv[i]);
  return v > 0 ? v : fallback;
}

}  // namespace
}  // namespace hx::orchestrator

int main(int argc, char** argv) {
  using namespace hx::orchestrator;
  const int n = Arg(argc, argv, 1, 20000);
  const int rounds = Arg(argc, argv, 2, 3);
  const int processors = Arg(argc, argv, 3, 16);
  const int credit = Arg(argc, argv, 4, 50);
  const char* amqp = std::getenv("HX_TEST_AMQP");
  const char* api = std::getenv("HX_TEST_RABBIT_HTTP");
  if (amqp == nullptr || *amqp == '\0' || api == nullptr || *api == '\0') {
    std::printf("skipped: %s is not set\n",
                amqp == nullptr || *amqp == '\0' ? "HX_TEST_AMQP" : "HX_TEST_RABBIT_HTTP");
    return 0;
  }
  auto creds = http::SplitUserInfo(api);
  Broker broker{amqp, {creds.rest, creds.user, creds.password}};
  PrintConditions();

  const std::string prefix = "bench-" + std::to_string(::getpid()) + "-" +
                             std::to_string(std::time(nullptr));
  std::printf("%d messages a round, %d rounds, %d processors, link credit %d, vhosts %s-<round>\n",
              n, rounds, processors, credit, tenants::GetVHostFromTenant(prefix).c_str());
  std::fflush(stdout);
  std::vector<double> bare, orch;
  for (int r = 1; r <= rounds; ++r) {
    const std::string vhost = tenants::GetVHostFromTenant(prefix + "-" + std::to_string(r));
    std::optional<double> b, o;
    if (!broker.MakeVHost(vhost)) {
      std::printf("round %d: could not make the virtual host %s\n", r, vhost.c_str());
      broker.DropVHost(vhost);
      continue;
    }
    if (Fill(broker, vhost, n)) b = Bare(broker, vhost, n, credit);
    if (Fill(broker, vhost, n)) o = Orchestrated(broker, vhost, n, processors, credit);
    broker.DropVHost(vhost);
    if (b) bare.push_back(*b);
    if (o) orch.push_back(*o);
    std::printf("round %d: bare receiver %s msg/s, orchestrator %s msg/s\n", r,
                b ? std::to_string(static_cast<long>(*b)).c_str() : "failed",
                o ? std::to_string(static_cast<long>(*o)).c_str() : "failed");
    std::fflush(stdout);
  }
  const double mb = Median(bare), mo = Median(orch);
  std::printf("median of %zu/%zu rounds: bare receiver %.0f msg/s, orchestrator %.0f msg/s "
              "(%d processors), ratio %.1f%% (bar 90%%)\n",
              bare.size(), orch.size(), mb, mo, processors, mb > 0 ? 100.0 * mo / mb : 0.0);
  return 0;
}
