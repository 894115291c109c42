// scanner/bridge/watch.cpp
#include "scanner/bridge/watch.h"

namespace hx::scanner::bridge {

hx::Result<hx::etcd::Event> FirstEvent(hx::etcd::Client& client, const hx::Context& ctx,
                                       const std::string& key, int64_t revision, bool noPut,
                                       bool noDelete) {
  auto watch = client.WatchKeys(
      key, {.start_revision = revision, .no_put = noPut, .no_delete = noDelete}, ctx.Token());
  if (!watch) {
    if (ctx.Done()) return hx::Fail(ctx.Cause());
    return hx::Fail(watch.error());
  }
  while (true) {
    auto resp = (*watch)->Next(ctx.Token());
    if (!resp) {
      if (ctx.Done()) return hx::Fail(ctx.Cause());
      return hx::Fail(kClosed, "watch channel closed");
    }
    if (!resp->events.empty()) return resp->events.front();
  }
}

}  // namespace hx::scanner::bridge
