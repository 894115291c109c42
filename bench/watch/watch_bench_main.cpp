// bench/watch/watch_bench_main.cpp: figures of the notification watcher on a real tree.
//
//   hx_watch_bench TREE [changes=1000] [interval-us=5000] [delay-ms=500] [workers=150] [burst=100000]
//   hx_watch_bench --make-burst DIR N
//
// 1. Latency: after a scan of TREE, `changes` files are created `interval-us` apart while the
//    notification watcher runs with a hold of `delay-ms` per notification on a pool of `workers`;
//    prints the median and 99th percentile from each file's creation to its CREATE item at the
//    item queue.
// 2. Drain rate: `burst` files are created as fast as possible under a bare change notifier and
//    its events are taken as they come; prints changes per second and whether the kernel queue
//    overflowed (0 skips it). Prints figures; never fails.
// --make-burst creates N empty files in DIR as fast as it can, with the same loop as the burst
// above, so that a peer watcher can be timed on the same burst maker.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/winpath/winpath.h"
#include "scanner/networker/scan/root.h"
#include "scanner/networker/scan/supervisor/supervisor.h"
#include "scanner/networker/store/key_value_db.h"
#include "scanner/networker/watcher/watcher.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Creates `n` empty files b0, b1... in `dir`; the loop of every burst of this benchmark.
void MakeBurst(const fs::path& dir, int n) {
  for (int i = 0; i < n; ++i) std::ofstream(dir / ("b" + std::to_string(i)));
}

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--make-burst") {
    const auto t0 = Clock::now();
    MakeBurst(argv[2], std::atoi(argv[3]));
    std::printf("made %s files in %.3f s\n", argv[3],
                std::chrono::duration<double>(Clock::now() - t0).count());
    return 0;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s TREE [changes] [interval-us] [delay-ms] [workers] [burst]\n", argv[0]);
    return 0;
  }
  const fs::path tree = argv[1];
  const int changes = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int intervalUs = argc > 3 ? std::atoi(argv[3]) : 5000;
  const int delayMs = argc > 4 ? std::atoi(argv[4]) : 500;
  const int workers = argc > 5 ? std::atoi(argv[5]) : 150;
  const int burst = argc > 6 ? std::atoi(argv[6]) : 100000;
  fs::create_directories(tree / "latency");
  fs::create_directories(tree / "burst");

  hx::log::Logger quiet(hx::log::Level::kError, {});
  hx::Context ctx = hx::Context::WithCancel(hx::Context::Background());
  auto pool = hx::NewPool(ctx, quiet, static_cast<std::uint32_t>(workers));
  std::shared_ptr<hx::scanner::store::KeyValueDb> db = hx::scanner::store::NewMemory();
  auto items = std::make_shared<hx::scanner::scan::ItemQueue>(1'000'000);
  auto root = hx::scanner::scan::Root::New(
      hx::winpath::FromNative(tree.string()), *pool, db, hx::scanner::NewDefaultSupervisor(),
      {hx::scanner::scan::WithLogger(quiet), hx::scanner::scan::WithCuckooCapacity(1 << 20)});
  if (auto s = root->Scan(ctx); !s) {
    std::printf("scan failed: %s\n", s.error().message().c_str());
    return 0;
  }
  auto watcher = hx::scanner::watcher::NewVantrelWatcher(
      250000, 20,
      {.workers = pool.get(), .metrics = nullptr, .logger = quiet,
       .timing = {.notifyDelay = std::chrono::milliseconds(delayMs)}});
  if (!watcher) {
    std::printf("no notifier: %s\n", watcher.error().message().c_str());
    return 0;
  }
  std::thread run([&] { (void)(*watcher)->Watch(ctx, *root, items); });
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the watch is armed and caught up

  std::mutex mu;
  std::map<std::string, Clock::time_point> started;
  std::vector<double> latencies;
  std::thread collect([&] {
    while (static_cast<int>(latencies.size()) < changes) {
      auto item = items->Receive(ctx.Token());
      if (!item) return;
      if ((*item)->action() != event::CREATE) continue;
      std::lock_guard lock(mu);
      auto it = started.find((*item)->fullpath());
      if (it == started.end()) continue;
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
    }
  });
  const auto begin = Clock::now();
  for (int i = 0; i < changes; ++i) {
    fs::path p = tree / "latency" / ("f" + std::to_string(i));
    {
      std::lock_guard lock(mu);
      started[hx::winpath::FromNative(p.string())] = Clock::now();
    }
    std::ofstream(p) << "x";
    std::this_thread::sleep_until(begin + std::chrono::microseconds(intervalUs) * (i + 1));
  }
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    {
      std::lock_guard lock(mu);
      if (static_cast<int>(latencies.size()) >= changes) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ctx.Cancel();
  collect.join();
  run.join();
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    std::printf("latency: %zu of %d changes, median %.1f ms, p99 %.1f ms (hold %d ms, %d workers, "
                "one change every %d us)\n",
                latencies.size(), changes, latencies[latencies.size() / 2],
                latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)], delayMs,
                workers, intervalUs);
  }

  if (burst <= 0) return 0;
  auto notifier = hx::os::NewBufferedChangeNotifier(250000);
  if (!notifier || !(*notifier)->AddWith((tree / "burst").string(), {.recursive = true})) {
    std::printf("drain: no notifier\n");
    return 0;
  }
  std::atomic<int> seen{0};
  std::atomic<bool> overflow{false};
  std::thread drain([&] {
    while (seen.load() < burst) {
      auto ev = (*notifier)->Events().Receive();
      if (!ev) return;
      if (ev->Has(hx::os::ChangeOp::kCreate)) ++seen;
    }
  });
  std::thread errors([&] {
    while (auto e = (*notifier)->Errors().Receive()) {
      if (hx::is(*e, hx::kOverflow)) overflow = true;
    }
  });
  const auto t0 = Clock::now();
  MakeBurst(tree / "burst", burst);
  const double made = std::chrono::duration<double>(Clock::now() - t0).count();
  auto until = Clock::now() + std::chrono::seconds(30);
  while (seen.load() < burst && !overflow && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  (void)(*notifier)->Close();
  drain.join();
  errors.join();
  std::printf("drain: %d of %d creations in %.2f s (%.0f/s; created at %.0f/s), overflow: %s\n",
              seen.load(), burst, took, seen.load() / took, burst / made, overflow ? "yes" : "no");
  return 0;
}
