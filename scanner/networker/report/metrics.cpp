/*
 * Counts scanned items and errors by kind and renders the counts, uptime, memory use and
 * configuration as one JSON document. Each kind has its own window object, which supplies both a
 * lifetime count and a count for the window; the Add methods feed it, a background task calls
 * Process on it at every refresh interval, and Parse reads it. A kind's enum value is its index in
 * the windows, the count arrays and the key table, so their order must agree. NewConfig builds a
 * configuration summary that shows passwords only as a flag.
 */
#include "scanner/networker/report/metrics.h"

#ifdef _WIN32
#include <windows.h>
// after windows.h
#include <psapi.h>
#else
#include <unistd.h>
#endif

#include <array>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <thread>

#include "pkg/context/context.h"
#include "pkg/duration/duration.h"

namespace hx::scanner::networker::report {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kDefaultWindowSize = 30min;
constexpr std::chrono::nanoseconds kDefaultRefreshInterval = 30s;

// One counter per kind, in the order of the statistics object.
enum Counter : std::size_t {
  // The first five kinds are item actions and add up to total_events; the error kinds after them
  // stay out of that sum.
  kScanFiles,
  kCreateFiles,
  kUpdateFiles,
  kDeleteFiles,
  kMovedFiles,
  kServiceErrors,
  kNotifierErrors,
  kScanErrors,
  kFileSystemErrors,
  kWatchErrors,
  // Not a kind but their number: it sizes the arrays and ends the loops, so it must stay last.
  kCounters,
};

// Indexed by Counter. A kind added there without a key here still compiles, but leaves a null
// pointer in the last place.
constexpr std::array<const char*, kCounters> kStatKeys = {
    "first_scan_files", "create_files",       "update_files", "delete_files",
    "moved_files",      "service_errors",     "notifier_errors", "scan_errors",
    "file_system_errors", "watch_errors",
};

// Thread-safe: the windows are; the processing task is started and stopped under mu_.
class MetricsImpl final : public Metrics {
 public:
  // Now() reads o_.clock, so o_ must stay declared before startedAt_: members are initialised in
  // declaration order.
  explicit MetricsImpl(MetricsOptions o) : o_(std::move(o)), startedAt_(Now()) {
    if (o_.windowSize <= std::chrono::nanoseconds::zero()) o_.windowSize = kDefaultWindowSize;
    if (o_.refreshInterval <= std::chrono::nanoseconds::zero()) {
      o_.refreshInterval = kDefaultRefreshInterval;
    }
    // Created after the defaults are settled, so every window gets a positive size. The pointers
    // never change afterwards, which is why they are read without mu_.
    for (auto& w : windows_) w = std::make_unique<hx::window::Window>(o_.windowSize, o_.clock);
  }

  ~MetricsImpl() override {
    // Declared outside the locked block, so the tasks are joined at the end of the body with mu_
    // free, while the options and windows they use still exist.
    std::vector<std::jthread> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    // jthread requests the stop and joins.
  }

  // Each call starts a further task. The context is captured by value, so the caller's copy need
  // not outlive the call.
  void StartProcessing(const hx::Context& ctx) override {
    std::lock_guard lock(mu_);
    tasks_.emplace_back([this, ctx](std::stop_token own) {
      // Ends with the run's context or with the report.
      std::stop_source stop;
      // SleepFor waits on one token, so both callbacks forward to one source. If the run is
      // already cancelled, the callback fires right here in its constructor. Both are declared
      // after `stop` and so unregister before it is destroyed.
      std::stop_callback onRun(ctx.Token(), [&stop] { stop.request_stop(); });
      std::stop_callback onOwn(own, [&stop] { stop.request_stop(); });
      // Sleeps first, so the first Process comes one full interval after the start.
      while (hx::SleepFor(stop.get_token(), o_.refreshInterval)) {
        for (auto& w : windows_) w->Process();
      }
    });
  }

  void AddItem(const event::Item& item) override {
    switch (item.action()) {
      case event::SCAN: return Add(kScanFiles);
      case event::CREATE: return Add(kCreateFiles);
      case event::UPDATE: return Add(kUpdateFiles);
      case event::DELETE: return Add(kDeleteFiles);
      case event::MOVE: return Add(kMovedFiles);
      // An item with another action is counted nowhere, not even in total_events.
      default: return;
    }
  }
  void AddServiceError() override { Add(kServiceErrors); }
  void AddNotifierError() override { Add(kNotifierErrors); }
  void AddScanError() override { Add(kScanErrors); }
  void AddFileSystemError() override { Add(kFileSystemErrors); }
  void AddWatchError() override { Add(kWatchErrors); }

  nlohmann::ordered_json Parse() override {
    const auto uptime = Now() - startedAt_;
    const double memory = MemoryInUseMb();
    std::array<std::uint64_t, kCounters> lifetime{};
    std::array<std::uint64_t, kCounters> window{};
    // The counters are read one after another, not as one snapshot: an item added between the two
    // loops shows in the window but not yet in the lifetime counts.
    for (std::size_t i = 0; i < kCounters; ++i) lifetime[i] = windows_[i]->LifetimeCount();
    for (std::size_t i = 0; i < kCounters; ++i) window[i] = windows_[i]->Count();

    nlohmann::ordered_json doc;
    doc["id"] = o_.network.Id;
    doc["version"] = o_.version;
    doc["path"] = o_.network.Path;
    doc["tenant"] = o_.network.Tenant;
    doc["uptime"] = hx::FormatDuration(uptime);
    doc["resources"] = {{"memory_in_use_mb", memory}};
    doc["window_info"] = {{"size", hx::FormatDuration(o_.windowSize)},
                          {"refresh_interval", hx::FormatDuration(o_.refreshInterval)}};
    doc["lifetime"] = Stats(lifetime);
    doc["window"] = Stats(window);
    doc["config"] = o_.config;
    return doc;
  }

 private:
  // Uptime and the windows share the injected clock, so a test can move both together.
  std::chrono::steady_clock::time_point Now() const {
    return o_.clock ? o_.clock() : std::chrono::steady_clock::now();
  }
  void Add(Counter c) { windows_[c]->Add(); }

  // With 3 creates, 1 delete and 2 service errors, total_events is 4.
  static nlohmann::ordered_json Stats(const std::array<std::uint64_t, kCounters>& v) {
    nlohmann::ordered_json s;
    s["total_events"] = v[kScanFiles] + v[kCreateFiles] + v[kUpdateFiles] + v[kDeleteFiles] +
                        v[kMovedFiles];
    for (std::size_t i = 0; i < kCounters; ++i) s[kStatKeys[i]] = v[i];
    return s;
  }

  MetricsOptions o_;
  const std::chrono::steady_clock::time_point startedAt_;
  std::array<std::unique_ptr<hx::window::Window>, kCounters> windows_;
  std::mutex mu_;
  std::vector<std::jthread> tasks_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<Metrics> NewMetrics(MetricsOptions options) {
  return std::make_shared<MetricsImpl>(std::move(options));
}

std::string RedactUrl(const std::string& url) {
  // The user part sits between "//" (or the start) and the last "@" before the host's path.
  std::size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  // Searching backwards picks the last "@", so "//u:p@q@h" loses all of "p@q". The test for 0
  // keeps `end - 1` from wrapping around.
  const std::size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return url;
  const std::size_t colon = url.find(':', start);
  // A colon after the "@" belongs to the port, as in "//u@h:80", so there is no password to cut.
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon) + url.substr(at);
}

nlohmann::ordered_json NewConfig(const config::Config& cfg) {
  nlohmann::ordered_json c;
  c["log"] = {{"level", cfg.Log.Level},
              {"stdout", cfg.Log.Stdout},
              {"path", cfg.Log.Path},
              {"filename", cfg.Log.Filename}};
  c["max_threads"] = cfg.MaxThreads;
  c["watch_strategy"] = cfg.WatchStrategy;
  c["adaptive_buffer_size"] = cfg.AdaptiveBufferSize;
  c["items_batch_size"] = cfg.ItemsBatchSize;
  c["warmup"] = cfg.Warmup;
  c["database"] = cfg.Store;
  c["disk_db_dir"] = cfg.DiskDbDir;
  c["workers"] = {{"spawn", cfg.Workers.Spawn}, {"catchup_spawn", cfg.Workers.CatchupSpawn}};
  c["notifier"] = {{"chan_buffer", cfg.Notifier.ChanBuffer},
                   {"consumers_spawn", cfg.Notifier.Consumers.Spawn},
                   {"consumers_buffer_size", cfg.Notifier.Consumers.BufferSize}};
  c["delivery"] = {{"retries", cfg.DeliveryRetries},
                   {"retry_interval", hx::FormatDuration(cfg.DeliveryRetryInterval)}};
  c["filter"] = {{"capacity", cfg.Filter.Capacity}};
  // auth_enabled depends on the password alone: a user name without a password gives false.
  c["mongo"] = {{"addr", RedactUrl(cfg.Mongo.Addr)},
                {"username", cfg.Mongo.Username},
                {"auth_enabled", !cfg.Mongo.Password.empty()}};
  // Made an array explicitly, so that an empty endpoint list renders as [] and not as null.
  nlohmann::ordered_json endpoints = nlohmann::ordered_json::array();
  for (const auto& e : cfg.Etcd.Endpoints) endpoints.push_back(RedactUrl(e));
  c["etcd"] = {{"endpoints", endpoints},
               {"username", cfg.Etcd.Username},
               {"auth_enabled", !cfg.Etcd.Password.empty()},
               {"tls",
                {{"insecure_skip_verify", cfg.Etcd.TLS.InsecureSkipVerify},
                 {"server_name", cfg.Etcd.TLS.ServerName},
                 {"client_cert", cfg.Etcd.TLS.ClientCert},
                 {"client_key", cfg.Etcd.TLS.ClientKey},
                 {"ca_cert", cfg.Etcd.TLS.CaCert}}}};
  return c;
}

// Physical memory held by the process, in units of 1048576 bytes; 0 means it could not be read.
double MemoryInUseMb() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS counters{};
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return static_cast<double>(counters.WorkingSetSize) / 1048576.0;
#else
  std::ifstream statm("/proc/self/statm");
  long long size = 0;
  long long resident = 0;
  // The values are page counts, and the first is read only to reach the second. 5000 resident
  // pages of 4096 bytes give about 19.5. Where /proc is absent the read fails and the result is 0.
  if (!(statm >> size >> resident)) return 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return 0;
  return static_cast<double>(resident) * static_cast<double>(page) / 1048576.0;
#endif
}

}  // namespace hx::scanner::networker::report
