// scanner/bridge/etcd_maestro.cpp
#include "scanner/bridge/etcd_maestro.h"

#include "pkg/etcd/queue.h"
#include "pkg/quote/quote.h"
#include "scanner/bridge/etcd_networker.h"
#include "scanner/bridge/watch.h"

namespace hx::scanner::bridge {

namespace {
hx::Status OwnedBy(const std::string& holder, const MaestroId& maestro) {
  if (holder == maestro) return {};
  return hx::Fail(kOwnedByAnotherMaestro,
                  "networker owned by another maestro: held by " + Quote(holder));
}

}  // namespace

hx::Status EtcdMaestro::SendCommand(const hx::Context&, const NetworkId& network,
                                    const Command& command) {
  auto key = hx::etcd::Enqueue(*client_, NetworkerCommandsPrefix(network) + "/", command);
  if (!key) return hx::Fail(key.error());
  return {};
}

hx::Status EtcdMaestro::WaitNetworkerReady(const hx::Context& ctx, const NetworkId& network,
                                           const MaestroId& maestro) {
  const std::string key = ClaimKey(network);
  auto got = client_->Get(key, {.limit = 1}, ctx.Token());
  if (!got) return ctx.Done() ? ctx.Err() : hx::Fail(got.error());
  if (!got->kvs.empty()) return OwnedBy(got->kvs.front().value, maestro);
  auto ev = FirstEvent(*client_, ctx, key, got->revision + 1, /*noPut=*/false,
                       /*noDelete=*/true);
  if (!ev) return hx::Fail(ev.error());
  return OwnedBy(ev->kv.value, maestro);
}

hx::Status EtcdMaestro::WaitNetworkerStopped(const hx::Context& ctx, const NetworkId& network) {
  const std::string key = ClaimKey(network);
  auto got = client_->Get(key, {.limit = 1, .keys_only = true}, ctx.Token());
  if (!got) return ctx.Done() ? ctx.Err() : hx::Fail(got.error());
  if (got->kvs.empty()) return {};
  auto ev = FirstEvent(*client_, ctx, key, got->revision + 1, /*noPut=*/true,
                       /*noDelete=*/false);
  if (!ev) return hx::Fail(ev.error());
  return hx::Fail(kDisconnected, "networker disconnected");
}

}  // namespace hx::scanner::bridge
