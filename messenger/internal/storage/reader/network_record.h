// messenger/internal/storage/reader/network_record.h: one network folder as the MongoDB reader
// reads it from a tenant's externals.
#pragma once

#include <optional>
#include <string>

#include "messenger/internal/storage/network/network.h"
#include "pkg/mongo/bson.h"

namespace hx::messenger::reader {

// The network of one externals record of `tenant`, projected to {networkid, path, syncts}: a
// missing or mistyped id or path reads as empty. Nothing, logged, for a record whose syncts is
// set but not a 32-bit number, so that one bad record does not stop the others being served.
std::optional<network::Network> NetworkFromExternal(hx::mongo::DocumentView doc,
                                                    const std::string& tenant);

}  // namespace hx::messenger::reader
