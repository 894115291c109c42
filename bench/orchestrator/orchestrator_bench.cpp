// Messages per second through the orchestrator's message processors and their PHP workers,
// against a minimal client that writes the same frames to the same worker script and reads its
// replies with no orchestration. Prints both rates and their ratio for 1 and 16 processors.
//   hx_orchestrator_bench [messages]           the comparison (20000 messages by default)
//   HX_BENCH_PROCESSORS=k hx_orchestrator_bench  only the orchestrated figure with k processors
//   HX_BENCH_MANAGERS=k hx_orchestrator_bench    only k worker managers without processors
//   HX_BENCH_BARE=k hx_orchestrator_bench        only k bare clients
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

#include "orchestrator/actor/workers/consumer/consumer.h"
#include "orchestrator/messaging/memory_source.h"
#include "orchestrator/utils/chan.h"

namespace hx::orchestrator {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

consumer::PHPOptions Php() {
  return {.Bin = "php", .ServerSrc = HX_BENCH_WORKER, .Timeout = 1h, .MaxMessages = "100000000",
          .MemoryLimitMB = "512", .BreathTime = "0", .BreathAfter = "0"};
}

// One bare client: a worker process it started and a connection to it.
struct BareWorker {
  std::unique_ptr<workers::Command> cmd;
  int fd = -1;
  int out = -1;

  bool Open() {
    auto port = consumer::FindAvailablePort();
    if (!port) return false;
    cmd = workers::NewCommand("php", consumer::WorkerArguments(Php(), *port));
    if (!cmd->Start()) return false;
    out = cmd->StdoutPipe();
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line += c;
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(*port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }
  // Sends `n` frames one by one, each time reading the verdict and the readiness line.
  bool Run(int n) {
    std::string buf;
    for (int i = 0; i < n; ++i) {
      const std::string json =
          consumer::EncodeMessage({std::to_string(i), "bench", "{\"payload\":1}", ""});
      const std::string frame = consumer::FrameHeader(json.size()) + json;
      if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) return false;
      int lines = 0;
      while (lines < 2) {
        auto nl = buf.find('\n');
        if (nl != std::string::npos) {
          buf.erase(0, nl + 1);
          ++lines;
          continue;
        }
        char chunk[512];
        ssize_t r = ::read(fd, chunk, sizeof chunk);
        if (r <= 0) return false;
        buf.append(chunk, static_cast<std::size_t>(r));
      }
    }
    return true;
  }
  ~BareWorker() {
    if (fd >= 0) ::close(fd);
    if (out >= 0) ::close(out);
    if (cmd) {
      cmd->Kill();
      (void)cmd->Wait();
    }
  }
};

// `clients` bare clients at once, started together; total messages over the wall time.
double BareClients(int clients, int per_client) {
  std::vector<std::unique_ptr<BareWorker>> workers;
  for (int i = 0; i < clients; ++i) {
    workers.push_back(std::make_unique<BareWorker>());
    if (!workers.back()->Open()) return 0;
  }
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (auto& w : workers)
    threads.emplace_back([&, w = w.get()] {
      while (!go.load()) std::this_thread::yield();
      w->Run(per_client);
    });
  const auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return clients * per_client / secs;
}

// Holds every Consume back until the benchmark opens it, so that the deliveries can be queued
// before the clock starts.
class GatedSource : public messaging::MessageConsumer {
 public:
  explicit GatedSource(std::shared_ptr<messaging::MemorySource> inner) : inner_(std::move(inner)) {}
  void Open() {
    open_ = true;
    gate_.Close();
  }
  void Close() override { inner_->Close(); }
  hx::Result<messaging::Delivery> Consume(std::stop_token stop) override {
    int ignored;
    if (!open_.load() && gate_.Recv(ignored, {stop}) == ChanStatus::kStopped)
      return hx::Fail(hx::kCanceled, "context canceled");
    return inner_->Consume(stop);
  }

 private:
  std::shared_ptr<messaging::MemorySource> inner_;
  Chan<int> gate_{1};
  std::atomic<bool> open_{false};
};

// The worker manager alone: Handle() in a loop, holding the token each time.
double ManagerOnly(int n) {
  auto port = consumer::FindAvailablePort();
  auto m = std::make_shared<consumer::TCPManager>(
      *port, 1, workers::NewCommand("php", consumer::WorkerArguments(Php(), *port)), log::Logger());
  if (!m->Start(nullptr)) return 0;
  int token;
  if (m->Available().Recv(token, {}) != ChanStatus::kOk) return 0;
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (i > 0 && m->Available().Recv(token, {}) != ChanStatus::kOk) return 0;
    (void)m->Handle({std::to_string(i), "bench", "{\"payload\":1}", ""}, 1h);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  m->Stop(false);
  return n / secs;
}

// The consumer actor with `processors` processors takes `n` messages from an in-process source.
double Orchestrated(int processors, int n) {
  auto source = std::make_shared<messaging::MemorySource>();
  auto gated = std::make_shared<GatedSource>(source);
  auto report = std::make_shared<consumer::MemoryReport>();
  actor::Engine engine;
  consumer::Options o{.GroupIdentifier = "bench", .GroupType = "dedicated", .Amount = processors,
                      .Scheduler = nullptr, .PHP = Php()};
  std::vector<consumer::Option> opts{
      consumer::WithSource([gated](log::Logger) {
        return hx::Result<std::shared_ptr<messaging::MessageConsumer>>(gated);
      }, "bench"),
      consumer::WithReport(report)};
  auto pid = engine.Spawn(consumer::NewConsumer(log::Logger(), o, opts), "consumer", "bench");
  // Wait until every worker is ready.
  for (;;) {
    auto workers = report->Workers();
    int active = 0;
    for (auto& [id, w] : workers) active += w->Status.Get() == "Active";
    if (active == processors) break;
    std::this_thread::sleep_for(5ms);
  }
  std::vector<std::shared_ptr<messaging::MemoryDelivery>> deliveries;
  deliveries.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    deliveries.push_back(source->Push({.id = std::to_string(i), .topic = "bench",
                                       .data = std::string("{\"payload\":1}")}));
  const auto start = Clock::now();
  gated->Open();
  for (auto& d : deliveries)
    while (d->outcome() == messaging::MemoryDelivery::Outcome::kNone)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  engine.Poison(pid).wait();
  return n / secs;
}

// User and system time of this process so far, in microseconds.
double CpuMicros() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

void PrintConditions() {
  std::time_t now = std::time(nullptr);
  char when[64];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
  std::string cpu;
  std::ifstream info("/proc/cpuinfo");
  for (std::string l; std::getline(info, l);)
    if (l.rfind("model name", 0) == 0) {
      cpu = l.substr(l.find(':') + 2);
      break;
    }
  std::printf("date: %s\ncpu: %s (%u threads)\n", when, cpu.c_str(),
              std::thread::hardware_concurrency());
#ifndef NDEBUG
  std::printf("WARNING: assertions are on (not an optimised build)\n");
#endif
  std::fflush(stdout);
  (void)!std::system("php -r 'echo \"php: \", PHP_VERSION, \"\\n\";'");
}

}  // namespace
}  // namespace hx::orchestrator

int main(int argc, char** argv) {
  using namespace hx::orchestrator;
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  if (const char* m = std::getenv("HX_BENCH_MANAGERS")) {  // parallel managers alone
    const int k = std::atoi(m);
    std::vector<double> rates(static_cast<std::size_t>(k));
    std::vector<std::thread> ts;
    for (int i = 0; i < k; ++i)
      ts.emplace_back([&, i] { rates[static_cast<std::size_t>(i)] = ManagerOnly(n / k); });
    for (auto& t : ts) t.join();
    double total = 0;
    for (double r : rates) total += r;
    std::printf("%d managers alone: %.0f msg/s (sum of their rates)\n", k, total);
    return 0;
  }
  // The single figures also print this process's processor time per message (the workers'
  // own time is not in it): steadier than the rate on a shared machine.
  if (const char* bare = std::getenv("HX_BENCH_BARE")) {  // one bare figure
    const int k = std::max(1, std::atoi(bare));
    const double rate = BareClients(k, n / k);
    std::printf("bare client: %.0f msg/s, %.2f us cpu/msg\n", rate, CpuMicros() / n);
    return 0;
  }
  if (const char* only = std::getenv("HX_BENCH_PROCESSORS")) {  // one orchestrated figure
    const double rate = Orchestrated(std::atoi(only), n);
    std::printf("orchestrated: %.0f msg/s, %.2f us cpu/msg\n", rate, CpuMicros() / n);
    return 0;
  }
  PrintConditions();
  // The machine may be shared: the two sides run in alternating rounds and the best round of
  // each is printed.
  constexpr int kRounds = 3;
  double manager = 0;
  for (int r = 0; r < kRounds; ++r) manager = std::max(manager, ManagerOnly(n));
  std::printf("worker manager alone (no processor): %.0f msg/s\n", manager);
  for (int processors : {1, 16}) {
    const int total = n * (processors == 1 ? 1 : 4);
    double bare = 0, orch = 0;
    for (int r = 0; r < kRounds; ++r) {
      bare = std::max(bare, BareClients(processors, total / processors));
      orch = std::max(orch, Orchestrated(processors, total));
    }
    std::printf("%2d processor(s), %d messages: orchestrated %.0f msg/s, bare client %.0f msg/s, "
                "ratio %.1f%% (bar 90%%)\n",
                processors, total, orch, bare, bare > 0 ? 100.0 * orch / bare : 0.0);
    std::fflush(stdout);
  }
  return 0;
}
