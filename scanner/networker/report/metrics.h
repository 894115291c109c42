// scanner/networker/report/metrics.h: what a networker counts and how it reports it.
//
// The report counts the items the networker sends, by action, and the errors of its components,
// each over a sliding window and over the process's lifetime, and renders them with the
// network's identity, uptime, memory use and the configuration in force as one JSON document:
//
//   auto report = NewMetrics({.network = {id, path, tenant}, .config = NewConfig(cfg), ...});
//   report->StartProcessing(run);       // moves recorded events into the windows until `run` ends
//   report->AddItem(item);              // the notifier workers, for every item they take
//   nlohmann::ordered_json doc = report->Parse();
//
// The window counts lag by up to one refresh interval; the lifetime counts are exact at once.
// The configuration summary never holds a password or a token, only whether one is set.
//
// Thread-safety: every operation may be called from any thread at any time.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pkg/window/window.h"
#include "proto/pb/event.pb.h"
#include "scanner/config/config.h"
#include "scanner/networker/components.h"
#include "scanner/networker/store/records.h"

namespace hx::scanner::networker::report {

// The network a report is about.
struct Network {
  std::string Id{};
  std::string Path{};
  std::string Tenant{};
};

// The counters of a run. The run sees it as its Report (the windows' processing, and the scan
// engine's store::ErrorCounters: scan and file system errors).
class Metrics : public networker::Report {
 public:
  // Counts one item by its action (SCAN, CREATE, UPDATE, DELETE, MOVE); any other action counts
  // nowhere.
  virtual void AddItem(const event::Item& item) = 0;
  void AddItems(const std::vector<ItemRef>& items) {
    for (const auto& item : items) {
      if (item) AddItem(*item);
    }
  }
  virtual void AddServiceError() = 0;
  virtual void AddNotifierError() = 0;
  virtual void AddWatchError() = 0;
  // The report document (see metrics.cpp for its keys). Never fails.
  virtual nlohmann::ordered_json Parse() = 0;
};

struct MetricsOptions {
  Network network{};
  // The configuration summary (NewConfig), built once at start.
  nlohmann::ordered_json config = nlohmann::ordered_json::object();
  // The program's version text ("<release>-<commit>").
  std::string version{};
  // report.window.refresh_interval (not above 0: 30 s) and report.window.size (not above 0:
  // 30 min).
  std::chrono::nanoseconds refreshInterval{};
  std::chrono::nanoseconds windowSize{};
  // The clock the windows read; the steady clock when empty (tests pass a manual one).
  hx::window::Clock clock{};
};

std::shared_ptr<Metrics> NewMetrics(MetricsOptions options);

// The configuration summary of the report. Passwords appear only as "auth_enabled"; a
// password written into the MongoDB address or an etcd endpoint is left out of the text.
nlohmann::ordered_json NewConfig(const config::Config& cfg);

// `url` without the password of its user part ("mongodb://u:p@h" gives "mongodb://u@h"). Texts
// without a user part come back unchanged.
std::string RedactUrl(const std::string& url);

// The process's resident memory in MiB; 0 when it cannot be read.
double MemoryInUseMb();

}  // namespace hx::scanner::networker::report
