#include "messenger/internal/storage/reader/network_record.h"

#include <limits>

#include "messenger/internal/logging.h"

namespace hx::messenger::reader {

std::optional<network::Network> NetworkFromExternal(hx::mongo::DocumentView doc,
                                                    const std::string& tenant) {
  network::Network n;
  n.tenant = tenant;
  if (auto id = doc.GetObjectId("networkid")) n.network_id = id->ToHex();
  if (auto path = doc.GetString("path")) n.path = std::string(*path);
  if (auto ts = doc.Get("syncts"); ts && !ts->IsNull()) {
    auto value = ts->AsInt64();
    if (!value || *value < std::numeric_limits<int32_t>::min() ||
        *value > std::numeric_limits<int32_t>::max()) {
      logging::Error("skipping network with an invalid realtimeindexingts",
                     {{"network-id", n.network_id}, {"tenant", tenant}});
      return std::nullopt;
    }
    n.sync_ts = static_cast<int32_t>(*value);
  }
  return n;
}

}  // namespace hx::messenger::reader
