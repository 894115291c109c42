/*
 * Publishes network folders and this process's node record to etcd. Network entries are written
 * without a lease, so they outlast the process until something deletes them, while the node record
 * lives only as long as its lease. Connect registers the node once on the caller's thread, then
 * hands the keep-alive to the supervisor thread, which registers again after a loss. Connect sets
 * record_ before that thread starts, so the thread reads it without a lock.
 */
#include "messenger/internal/orchestrator/publisher.h"


#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "messenger/internal/logging.h"
#include "messenger/internal/storage/token_storage.h"
#include "pkg/context/context.h"
#include "proto/pb/network.pb.h"

namespace hx::messenger::orchestrator {

// The id is drawn once per object, so a record put back after a lease loss returns under the same
// key.
Etcd::Etcd(std::shared_ptr<hx::etcd::Client> client, EtcdOptions options)
    : client_(std::move(client)), options_(std::move(options)),
      node_id_(storage::NewRequestToken()) {}

Etcd::~Etcd() {
  // The supervisor uses client_, options_ and record_ through this object, so it must have ended
  // before those members are destroyed.
  supervisor_.request_stop();
  if (supervisor_.joinable()) supervisor_.join();
}

hx::Status Etcd::Put(const network::Network& n) {
  ::network::NetworkFolder folder;
  folder.set_network_id(n.network_id);
  folder.set_tenant(n.tenant);
  folder.set_path(n.path);
  folder.set_sync_ts(n.sync_ts);
  std::string value;
  if (!folder.SerializeToString(&value)) {
    return hx::Fail(hx::kInternal, "encode network " + n.network_id);
  }
  // No lease is passed, so the entry stays when this process ends. An existing entry under the
  // same id is overwritten.
  auto put = client_->Put(kNetworksPrefix + n.network_id, value);
  if (!put) return hx::Fail(put.error());
  return {};
}

hx::Status Etcd::RegisterNetwork(const network::Network& n) {
  logging::Info("Registering new network", {{"id", n.network_id}, {"path", n.path}});
  return Put(n);
}

hx::Status Etcd::ReindexNetwork(const network::Network& n) {
  logging::Info("Network reindex triggered", {{"id", n.network_id}, {"path", n.path}});
  // Writing the same value again is enough: etcd raises the key's modification revision on every
  // put, so watchers see a change even when the folder is identical.
  return RegisterNetwork(n);
}

hx::Status Etcd::RemoveNetwork(const network::Network& n) {
  logging::Info("Removing network", {{"id", n.network_id}, {"path", n.path}});
  auto del = client_->Delete(kNetworksPrefix + n.network_id);
  if (!del) return hx::Fail(del.error());
  return {};
}

hx::Status Etcd::ClearDeletedNetworks(const network::LiveNetworks& live) {
  hx::etcd::GetOptions options;
  options.prefix = true;
  options.keys_only = true;
  // The keys are read before the live list. A network published after this read is not among the
  // keys, so this pass cannot delete it.
  auto keys = client_->Get(kNetworksPrefix, options);
  if (!keys) return hx::Fail(keys.error());
  std::set<std::string> ids;
  for (const auto& n : live.List()) ids.insert(n.network_id);
  const size_t prefix = std::string(kNetworksPrefix).size();
  for (const auto& kv : keys->kvs) {
    // The prefix is 34 characters long, so substr(34) of "/services/event-api/data/networks/abc"
    // gives the id "abc". The first failed delete ends the pass; keys already deleted stay
    // deleted, and a later call picks up the rest.
    if (ids.count(kv.key.substr(prefix)) != 0) continue;
    if (auto del = client_->Delete(kv.key); !del) return hx::Fail(del.error());
  }
  return {};
}

hx::Status Etcd::Close() {
  supervisor_.request_stop();
  // on_fatal runs on the supervisor thread and may lead here. A thread cannot join itself, so in
  // that case only the stop is requested. After a completed join the thread is no longer joinable,
  // so a second call does nothing.
  if (supervisor_.joinable() && supervisor_.get_id() != std::this_thread::get_id()) {
    supervisor_.join();
  }
  return {};
}

hx::Result<std::unique_ptr<hx::etcd::KeepAlive>> Etcd::Register() {
  auto lease = client_->Grant(options_.lease_ttl.count());
  if (!lease) return hx::Fail(hx::wrap(lease.error(), "grant lease"));
  auto keepalive = client_->KeepAliveLease(
      lease->id, {.on_renew = [](int64_t ttl) {
                    logging::Debug("[Node] Heartbeat received", {{"ttl", ttl}});
                  },
                  .on_lost = nullptr});
  if (!keepalive) return hx::Fail(hx::wrap(keepalive.error(), "keep lease alive"));
  hx::etcd::PutOptions put_options;
  // Tying the record to the lease makes etcd remove it when the lease expires or is revoked, so a
  // dead node does not stay listed.
  put_options.lease = lease->id;
  auto put = client_->Put(kNodesPrefix + node_id_, record_, put_options);
  if (!put) return hx::Fail(hx::wrap(put.error(), "put node record"));
  logging::Info("[Node] Registered with etcd",
                {{"lease-id", lease->id}, {"node-id", node_id_}});
  return std::move(*keepalive);
}

hx::Status Etcd::Connect(std::stop_token stop, const std::string& addr, const std::string& token) {
  nlohmann::ordered_json record = {{"Addr", addr}, {"Token", token}};
  record_ = record.dump();
  auto keepalive = Register();
  // A failed first registration goes straight back to the caller: no retry is made and no
  // supervisor starts. Retries apply only after a lease was once held.
  if (!keepalive) return hx::Fail(keepalive.error());
  supervisor_ = std::jthread([this, stop, ka = std::move(*keepalive)](std::stop_token own) mutable {
    // Either the caller's token or the thread's own, set by Close and the destructor, must end the
    // supervisor, so both feed one source. It is declared before the callbacks because they refer
    // to it and must be destroyed first.
    std::stop_source both;
    std::stop_callback a(stop, [&both] { both.request_stop(); });
    std::stop_callback b(own, [&both] { both.request_stop(); });
    Supervise(both.get_token(), std::move(ka));
  });
  return {};
}

void Etcd::Supervise(std::stop_token stop, std::unique_ptr<hx::etcd::KeepAlive> keepalive) {
  while (true) {
    auto ended = keepalive->Wait(stop);
    keepalive.reset();
    // Wait returns both on a stop and on a lost lease; only the stop token tells them apart.
    if (stop.stop_requested()) {
      logging::Info("[Node] Stopping heartbeat monitoring", {});
      return;
    }
    logging::Warn("[Node] Lease expired or revoked, attempting to re-register", {});
    // Each loss starts again from the first pause. With the defaults the pauses are 1, 2, 4, 8, 16
    // and then 30 seconds four times, as 32 is cut to the 30-second lease time: ten attempts with
    // 151 seconds of waiting between them.
    auto backoff = std::chrono::duration_cast<std::chrono::nanoseconds>(options_.first_backoff);
    const auto cap = std::chrono::duration_cast<std::chrono::nanoseconds>(options_.lease_ttl);
    for (int attempt = 1;; ++attempt) {
      if (stop.stop_requested()) return;
      auto again = Register();
      if (again) {
        logging::Info("[Node] Re-registered with etcd after lease loss", {});
        keepalive = std::move(*again);
        break;
      }
      if (attempt >= options_.max_attempts) {
        logging::Error("[Node] Failed to re-register with etcd after repeated attempts, exiting",
                       {{"attempts", attempt}, {"error", again.error().message()}});
        // This runs on the supervisor thread, after the last attempt and without another pause.
        if (options_.on_fatal) options_.on_fatal();
        return;
      }
      logging::Error("[Node] Failed to re-register with etcd, retrying",
                     {{"attempt", attempt},
                      {"backoff", backoff},
                      {"error", again.error().message()}});
      if (!hx::SleepFor(stop, backoff)) return;
      backoff = std::min(backoff * 2, cap);
    }
  }
}

std::shared_ptr<Etcd> NewEtcd(std::shared_ptr<hx::etcd::Client> client, EtcdOptions options) {
  return std::make_shared<Etcd>(std::move(client), std::move(options));
}

hx::Result<std::shared_ptr<hx::etcd::Client>> MakeEtcdClient(const config::Config& config) {
  const auto& e = config.services.etcd;
  hx::etcd::ClientOptions options;
  options.endpoints = e.endpoints;
  // A password without a user name is ignored.
  if (!e.username.empty()) {
    options.username = e.username;
    options.password = e.password;
  }
  const bool key_pair = !e.tls.client_cert.empty() || !e.tls.client_key.empty();
  if (key_pair && (e.tls.client_cert.empty() || e.tls.client_key.empty())) {
    return hx::Fail(hx::kInvalidArgument,
                    "etcd TLS needs both services.etcd.tls.client_cert and client_key");
  }
  // A CA file alone also means TLS: the password must never travel in the clear to a server the
  // configuration says to verify.
  if (key_pair || !e.tls.ca_cert.empty()) {
    hx::etcd::TlsOptions tls;
    tls.ca_file = e.tls.ca_cert;
    tls.cert_file = e.tls.client_cert;
    tls.key_file = e.tls.client_key;
    tls.insecure_skip_verify = e.tls.insecure_skip_verify;
    options.tls = tls;
  }
  return hx::etcd::Client::New(std::move(options));
}

hx::Result<std::shared_ptr<Orchestrator>> New(const config::Config& config, EtcdOptions options) {
  if (config.orchestrator == "none") return std::make_shared<Noop>();
  if (config.orchestrator != "etcd") return hx::Fail(hx::kInvalidArgument, "unknown orchestrator");
  auto client = MakeEtcdClient(config);
  if (!client) return hx::Fail(client.error());
  return std::shared_ptr<Orchestrator>(NewEtcd(std::move(*client), std::move(options)));
}

}  // namespace hx::messenger::orchestrator
