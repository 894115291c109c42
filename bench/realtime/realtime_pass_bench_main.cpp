// The realtime scanner's folder step (walk, index, comparison) over a store that already holds
// the records of an identical pass, so that nothing changes; then, given a MongoDB address, the
// time to load the same records from the server.
//
//   hx_realtime_pass_bench TREE [MONGODB_URI]
//
// Prints one "key: value" line per figure.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "ntfshelper/sync/fs_memory_fs_cache.h"
#include "ntfshelper/sync/fs_sync_db.h"
#include "ntfshelper/sync/hx_realtime_file_scanner.h"
#include "ntfshelper/sync/testing/mongo_seed.h"
#include "pkg/mongo/client.h"

using Nelvor::Sync::ExternalFolder;
using Nelvor::Sync::FSSyncDB;
using Nelvor::Sync::FSSyncRecord;
using Store = Nelvor::DataSync::DataSyncStore;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long peakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

int loadFromServer(const std::string& uri, const ExternalFolder& folder, const Store& store) {
  hx::mongo::ClientOptions options;
  options.uri = uri;
  auto client = hx::mongo::Client::Connect(options);
  if (!client) {
    std::printf("mongo: %s\n", client.error().message().c_str());
    return 1;
  }
  auto records = client->collection(folder.database, "records");
  std::vector<hx::mongo::Document> batch;
  const auto insertStart = Clock::now();
  auto flush = [&] {
    if (!batch.empty()) (void)records.InsertMany(batch);
    batch.clear();
  };
  for (const auto& [id, base] : store.getRecords()) {
    batch.push_back(
        Nelvor::Sync::fixtures::recordDocument(*static_cast<FSSyncRecord*>(base.get())));
    if (batch.size() == 1000) flush();
  }
  flush();
  std::printf("mongo_insert_seconds: %.2f\n", secondsSince(insertStart));

  const std::string ini = "/tmp/hx-realtime-bench-" + std::to_string(::getpid()) + ".ini";
  std::ofstream(ini) << "[databases]\nsyncdb=" << uri << "\n";
  FSSyncDB db(ini);
  db.connect();
  Store loaded("sync", "", "server");
  const auto loadStart = Clock::now();
  const bool ok = db.loadRecords(folder, loaded);
  std::printf("mongo_load_seconds: %.2f\n", secondsSince(loadStart));
  std::printf("mongo_loaded_records: %u%s\n", loaded.totalCount(), ok ? "" : " (query failed)");
  (void)client->database(folder.database).Drop();
  ::unlink(ini.c_str());
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s TREE [MONGODB_URI]\n", argv[0]);
    return 2;
  }
  std::string local = argv[1];
  for (char& c : local) c = c == '/' ? '\\' : c;
  ExternalFolder folder;
  folder.database = "hxbench_realtime_" + std::to_string(::getpid());
  folder.virtualPath = "/EXTERNAL/bench";
  folder.localPath = local;

  HXRealtimeFileScanner::Options options;
  options.dirtyRecordCap = static_cast<std::size_t>(-1);
  HXRealtimeFileScanner scanner({}, options);
  FSSyncDB db("/nonexistent/realtimeconfig.ini");  // no records are loaded or looked up

  // The identical earlier pass: every entry becomes a record, as the server would have stored.
  Store store("sync", "", "server");
  auto start = Clock::now();
  scanner.indexFolder(db, folder, store, false);
  std::printf("first_pass_seconds: %.3f\n", secondsSince(start));
  store.clearDirtyRecords();
  std::printf("records: %u\n", store.totalCount());

  for (int run = 1; run <= 3; ++run) {
    start = Clock::now();
    scanner.indexFolder(db, folder, store, false);
    std::printf("pass_%d_seconds: %.3f\n", run, secondsSince(start));
    std::printf("pass_%d_changes: %zu\n", run, store.getDirtyRecords().size());
  }
  // Where the time goes: the disk walk alone, as the pass makes it.
  {
    Nelvor::Sync::FSMemoryFSCache cache;
    start = Clock::now();
    cache.initFromPath(folder.localPath);
    std::printf("walk_only_seconds: %.3f\n", secondsSince(start));
  }
  const long rss = peakRssKiB();
  std::printf("peak_rss_kib: %ld\n", rss);
  std::printf("peak_rss_bytes_per_entry: %.0f\n",
              static_cast<double>(rss) * 1024.0 / std::max(1u, store.totalCount()));
  if (argc > 2) return loadFromServer(argv[2], folder, store);
  return 0;
}
