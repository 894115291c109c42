#include "messenger/internal/storage/reader/reader.h"

#include <map>

#include "messenger/internal/logging.h"

namespace hx::messenger::reader {

Differences CompareNetworks(const std::vector<network::Network>& live,
                            const std::vector<network::Network>& fresh) {
  std::map<std::string, const network::Network*> live_by_id, fresh_by_id;
  for (const auto& n : live) live_by_id.emplace(n.network_id, &n);
  for (const auto& n : fresh) fresh_by_id.emplace(n.network_id, &n);
  Differences d;
  for (const auto& n : fresh) {
    auto it = live_by_id.find(n.network_id);
    if (it == live_by_id.end()) {
      d.created.push_back(n);
    } else if (n.sync_ts > it->second->sync_ts) {
      d.reindex.push_back(n);
    }
  }
  for (const auto& n : live) {
    if (fresh_by_id.count(n.network_id) == 0) d.deleted.push_back(n);
  }
  return d;
}

hx::Status Scan(const ReadNetworks& read, network::LiveNetworks& live,
                const storage::NetworkEventSink& events) {
  auto fresh = read();
  if (!fresh) return hx::Fail(fresh.error());
  auto d = CompareNetworks(live.List(), *fresh);
  for (const auto& n : d.created) {
    live.Add(n);
    events(network::NewEventNetworkCreated(n));
  }
  for (const auto& n : d.deleted) {
    live.Remove(n);
    events(network::NewEventNetworkDeleted(n));
  }
  for (const auto& n : d.reindex) {
    live.Remove(n);
    live.Add(n);
    events(network::NewEventNetworkReindex(n));
  }
  return {};
}

PassReader::PassReader(std::string name, ReadNetworks read, std::function<hx::Status()> ping,
                       network::LiveNetworks* live)
    : name_(std::move(name)), read_(std::move(read)), ping_(std::move(ping)), live_(live) {}

void PassReader::HealthCheck(const storage::StatusSink& sink, storage::Ticker& ticks,
                             std::stop_token stop) {
  while (ticks.Wait(stop)) {
    storage::HealthCheckStatus s{true, name_, storage::ServiceKind::kReader, {}};
    if (auto ok = ping_(); !ok) {
      s.status = false;
      s.error = ok.error();
    }
    sink(s);
  }
}

hx::Status PassReader::InitialScan(network::LiveNetworks& live,
                                   const storage::NetworkEventSink& events) {
  return Scan(read_, live, events);
}

std::vector<network::Network> PassReader::ListNetworks() { return live_->List(); }

hx::Status PassReader::Watch(network::LiveNetworks& live, storage::Ticker& ticks,
                             const storage::NetworkEventSink& events, std::stop_token stop) {
  while (ticks.Wait(stop)) {
    logging::Debug("scanning networks", {});
    auto pass = Scan(read_, live, events);
    if (pass) continue;
    // A database that does not answer (restarting, or the network between) is waited out: the
    // live list stays as it was and the next tick reads again. What it does answer but cannot
    // be read ends the watch.
    if (!hx::is(pass.error(), hx::kUnavailable) && !hx::is(pass.error(), hx::kTimeout)) return pass;
    logging::Error("failed to scan, trying again at the next tick",
                   {{"error", pass.error().message()}});
  }
  return {};
}

void NoopReader::HealthCheck(const storage::StatusSink& sink, storage::Ticker& ticks,
                             std::stop_token stop) {
  while (ticks.Wait(stop)) sink({true, "NoopReader", storage::ServiceKind::kReader, {}});
}

hx::Status NoopReader::Watch(network::LiveNetworks&, storage::Ticker&,
                             const storage::NetworkEventSink&, std::stop_token) {
  return {};
}

std::shared_ptr<storage::StorageReader> NewNoopReader() { return std::make_shared<NoopReader>(); }

}  // namespace hx::messenger::reader
