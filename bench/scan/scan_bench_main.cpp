// bench/scan/scan_bench_main.cpp: times one full scan of a folder, as the networker runs it.
//
//   hx_scan_bench --tree DIR [--store memory|disk] [--data DIR] [--workers N] [--capacity N]
//
// Builds the scan root with the networker's defaults (150 workers, batches of 1000, filters of
// 64,000,000 keys, an item queue of 10,000; the allocator's arenas limited as the networker's main
// limits them), an item store and a lookup store of the chosen kind,
// and five consumers that drain the item queue as the notifier's workers would. Prints one line
// of key=value figures.
//
// To see where the time goes: HX_BENCH_NOQUEUE=1 scans without an item queue (nothing is sent),
// HX_BENCH_NOLOOKUP=1 without a lookup store.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pkg/pool/pool.h"
#include "pkg/winpath/winpath.h"
#include "scanner/networker/scan/root.h"
#include "scanner/networker/scan/supervisor/supervisor.h"
#include "scanner/networker/store/key_value_db.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: hx_scan_bench --tree DIR [--store memory|disk] [--data DIR] "
               "[--workers N] [--capacity N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  hx::LimitAllocatorArenas();
  std::string tree, store = "memory", data = "/tmp/hx-scan-bench-data";
  unsigned workers = 150;
  long long capacity = hx::scanner::scan::kDefaultCuckooCapacity;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--tree") tree = value;
    else if (flag == "--store") store = value;
    else if (flag == "--data") data = value;
    else if (flag == "--workers") workers = static_cast<unsigned>(std::stoul(value));
    else if (flag == "--capacity") capacity = std::stoll(value);
    else return Usage();
  }
  if (tree.empty() || (store != "memory" && store != "disk")) return Usage();

  hx::log::Logger quiet(hx::log::Level::kError, {std::make_shared<hx::log::FdWriter>(2)});
  hx::log::SetDefault(quiet);
  hx::Context ctx = hx::Context::WithCancel(hx::Context::Background());

  std::shared_ptr<hx::scanner::store::KeyValueDb> db, lookup;
  if (store == "disk") {
    auto kv = hx::scanner::store::NewPebble(data + "/kv");
    auto lk = hx::scanner::store::NewPebble(data + "/lookup");
    if (!kv || !lk) {
      std::fprintf(stderr, "open stores: %s\n", (!kv ? kv.error() : lk.error()).what());
      return 1;
    }
    db = std::move(*kv);
    lookup = std::move(*lk);
  } else {
    db = hx::scanner::store::NewMemory();
    lookup = hx::scanner::store::NewMemory();
  }

  auto queue = std::make_shared<hx::scanner::scan::ItemQueue>(10000);
  // As the notifier does: five workers drain the queue.
  std::atomic<long long> items{0};
  std::vector<std::jthread> consumers;
  for (int i = 0; i < 5; ++i) {
    consumers.emplace_back([&] {
      // Take what is waiting in one burst, as the notifier's workers do.
      std::vector<hx::scanner::scan::ItemRef> burst;
      while (queue->ReceiveSome(burst, 2500)) {
        items.fetch_add(static_cast<long long>(burst.size()), std::memory_order_relaxed);
        burst.clear();
      }
    });
  }

  const auto start = std::chrono::steady_clock::now();
  long long known = 0;
  hx::Status result;
  {
    hx::Pool pool(ctx, quiet, workers);
    std::vector<hx::scanner::scan::Option> options = {
        hx::scanner::scan::WithCuckooCapacity(capacity)};
    if (!std::getenv("HX_BENCH_NOQUEUE")) options.push_back(hx::scanner::scan::WithScanNotify(queue));
    if (!std::getenv("HX_BENCH_NOLOOKUP")) options.push_back(hx::scanner::scan::WithLookupDB(lookup));
    auto root = hx::scanner::scan::Root::New(hx::winpath::FromNative(tree), pool, db,
                                             hx::scanner::NewDefaultSupervisor(), options);
    result = root->Scan(ctx);
    known = root->CuckooFullpathCount();
    queue->Close();
    consumers.clear();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)db->Close(ctx);
  (void)lookup->Close(ctx);
  if (!result) {
    std::fprintf(stderr, "scan failed: %s\n", result.error().what());
    return 1;
  }
  std::printf("store=%s items=%lld known=%lld seconds=%.3f\n", store.c_str(), items.load(), known,
              seconds);
  return 0;
}
