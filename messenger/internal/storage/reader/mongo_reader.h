// messenger/internal/storage/reader/mongo_reader.h: the network folders of every site, read from
// the web application's MongoDB.
#pragma once

#include <chrono>

#include "messenger/internal/storage/reader/reader.h"
#include "pkg/mongo/client.h"

namespace hx::messenger::reader {

// One read: the tenants are the `name`s of nelvorsettings.sites in the order returned; for each,
// the externals of type 0 with realtimeindexing "1" in its nelvorclouddb. A record whose
// realtimeindexingts is not a 32-bit number is logged and left out; any read error fails.
hx::Result<std::vector<network::Network>> ReadMongoNetworks(const hx::mongo::Client& client,
                                                            std::chrono::milliseconds limit);

std::shared_ptr<storage::StorageReader> NewMongoReader(hx::mongo::Client client,
                                                       network::LiveNetworks* live,
                                                       std::chrono::milliseconds limit);

}  // namespace hx::messenger::reader
