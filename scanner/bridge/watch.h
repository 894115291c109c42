// scanner/bridge/watch.h: waiting for the first change of one key.
#pragma once

#include <string>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/etcd/client.h"

namespace hx::scanner::bridge {

// Watches `key` from `revision` (leaving puts or deletions out as asked) and returns the first
// event of the first answer that has one. The context's cause when it ends first; kClosed
// "watch channel closed" when the watch ends.
hx::Result<hx::etcd::Event> FirstEvent(hx::etcd::Client& client, const hx::Context& ctx,
                                       const std::string& key, int64_t revision, bool noPut,
                                       bool noDelete);

}  // namespace hx::scanner::bridge
