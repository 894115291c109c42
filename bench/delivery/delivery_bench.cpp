// Items per second from the notifier through gRPC delivery to a NetworkService that acknowledges
// at once, against the same Events sent by a bare gRPC client loop, in the same run.
//
//   hx_delivery_bench [items] [batch-size] [rounds]
//
// The pipeline: item queue (10000) -> notifier workers (5, batch size, 200 ms flush) -> batch
// queue (5000) -> dispatcher -> BalancedGrpc -> NewEvent on an in-process server over loopback.
// Timing runs from the first item put into the item queue until the server has received the
// last one; the item queue is closed after the last item, so the workers flush at once. The items
// are made before the clock starts and handed over to the queue as the scan does. The bare
// loop sends the same Events (batch-size items each) one call after the other on one channel,
// with the same "authorization" metadata. Each side runs `rounds` times; the best round counts.
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/log/log.h"
#include "scanner/networker/notifier/dispatcher/delivery/grpc.h"
#include "scanner/networker/notifier/dispatcher/dispatcher.h"
#include "scanner/networker/notifier/notifier.h"
#include "scanner/networker/notifier/queue/in_memory.h"
#include "scanner/networker/notifier/testing/recording_service.h"

namespace nf = hx::scanner::networker::notifier;
using hx::scanner::networker::ItemQueue;
using hx::scanner::networker::ItemRef;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kToken(64, 'b');

class OneInstance final : public hx::scanner::bridge::EventApi {
 public:
  explicit OneInstance(std::string addr)
      : info_(std::make_shared<const hx::scanner::bridge::EventApiConnInfo>(
            hx::scanner::bridge::EventApiConnInfo{std::move(addr), kToken})) {}
  hx::Status Initialize(const hx::Context&) override { return {}; }
  hx::Result<std::shared_ptr<const hx::scanner::bridge::EventApiConnInfo>> NextInstance(
      const hx::Context&) override {
    return info_;
  }

 private:
  std::shared_ptr<const hx::scanner::bridge::EventApiConnInfo> info_;
};

std::vector<ItemRef> MakeItems(std::size_t n) {
  std::vector<ItemRef> items;
  items.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto it = std::make_shared<event::Item>();
    it->set_action(event::SCAN);
    it->set_item_id("0a0b0c0d.0" + std::to_string(i));
    it->set_fullpath("\\\\srv\\share\\folder\\sub\\file-" + std::to_string(i) + ".txt");
    it->set_size(4096);
    it->set_modified_at(1700000000);
    items.push_back(std::move(it));
  }
  return items;
}

double PipelineRound(nf::testing::RecordingService& service, std::vector<ItemRef> items,
                     int batch) {
  const std::size_t before = service.Items();
  const hx::Context run = hx::Context::WithCancel(hx::Context::Background());
  OneInstance api(service.Addr());
  auto balanced = nf::NewBalancedGrpc(api);
  auto dispatcher = nf::New({.retryInterval = std::chrono::seconds(10), .retries = 12});
  dispatcher->AddSubscriber(balanced);
  auto queue = nf::NewInMemory("bench-network");
  auto notifier = nf::NewNotifier(
      {.consumers = 5, .bufferSize = batch, .flushInterval = std::chrono::milliseconds(200)});
  auto itemQueue = std::make_shared<ItemQueue>(10000);
  std::thread consumer([&] { (void)queue->Consume(run, *dispatcher); });

  const auto start = Clock::now();
  notifier->SpawnConsumers(run, queue, itemQueue);
  const std::size_t total = items.size();
  // The queue takes the items over, as from the scan.
  for (auto& item : items) (void)itemQueue->Send(std::move(item));
  itemQueue->Close();
  service.WaitForItems(before + total);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  notifier->Close();
  (void)queue->Close();
  consumer.join();
  dispatcher->Close();
  (void)balanced->Close();
  run.Cancel();
  return static_cast<double>(total) / seconds;
}

double BareRound(nf::testing::RecordingService& service, const std::vector<event::Event>& events,
                 std::size_t total) {
  const std::size_t before = service.Items();
  auto channel = grpc::CreateChannel(service.Addr(), grpc::InsecureChannelCredentials());
  auto stub = service::NetworkService::NewStub(channel);
  const auto start = Clock::now();
  for (const auto& ev : events) {
    grpc::ClientContext call;
    call.AddMetadata("authorization", kToken);
    network::Acknowledge reply;
    auto st = stub->NewEvent(&call, ev, &reply);
    if (!st.ok() || !reply.ack()) {
      std::fprintf(stderr, "bare call failed: %s\n", st.error_message().c_str());
      return 0;
    }
  }
  service.WaitForItems(before + total);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(total) / seconds;
}

std::string CpuName() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const int batch = argc > 2 ? std::atoi(argv[2]) : 2500;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  if (n == 0 || batch <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: hx_delivery_bench [items] [batch-size] [rounds]\n");
    return 2;
  }
  // Records below warnings would cost more than the work measured.
  hx::log::SetDefault(hx::log::Logger(hx::log::Level::kError,
                                      {std::make_shared<hx::log::FdWriter>(2)}));

  std::printf("cpu: %s x %u\n", CpuName().c_str(), std::thread::hardware_concurrency());
#ifdef NDEBUG
  std::printf("build: optimised (NDEBUG)\n");
#else
  std::printf("build: WARNING assertions on; figures are not comparable\n");
#endif
  std::printf("items: %zu, batch size: %d, rounds: %d (best counts)\n", n, batch, rounds);

  nf::testing::RecordingService service(/*keep=*/false);
  service.Start();

  const auto items = MakeItems(n);
  std::vector<event::Event> events;
  for (std::size_t i = 0; i < n; i += static_cast<std::size_t>(batch)) {
    event::Event ev;
    ev.set_network_id("bench-network");
    for (std::size_t j = i; j < std::min(n, i + static_cast<std::size_t>(batch)); ++j) {
      *ev.add_items() = *items[j];
    }
    events.push_back(std::move(ev));
  }

  // Warm-up of both sides: connections, threads and allocators.
  (void)BareRound(service, std::vector<event::Event>(events.begin(), events.begin() + 1),
                  static_cast<std::size_t>(events[0].items_size()));
  (void)PipelineRound(service, MakeItems(std::min<std::size_t>(n, 100000)), batch);

  double bestPipeline = 0;
  double bestBare = 0;
  for (int r = 0; r < rounds; ++r) {
    const double bare = BareRound(service, events, n);
    const double pipeline = PipelineRound(service, MakeItems(n), batch);
    std::printf("round %d: notifier->gRPC %.0f items/s, bare gRPC loop %.0f items/s (%.0f%%)\n",
                r + 1, pipeline, bare, bare > 0 ? 100.0 * pipeline / bare : 0.0);
    bestPipeline = std::max(bestPipeline, pipeline);
    bestBare = std::max(bestBare, bare);
  }
  std::printf("notifier through gRPC delivery: %.0f items/s\n", bestPipeline);
  std::printf("bare gRPC client loop:          %.0f items/s\n", bestBare);
  std::printf("ratio: %.1f%% (bar: 80%%)\n", bestBare > 0 ? 100.0 * bestPipeline / bestBare : 0.0);
  service.Stop();
  return 0;
}
