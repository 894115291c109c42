// ntfshelper/fuzz/fuzz_inputs.h: feeds untrusted bytes to the NTFS helper's readers of outside
// input. Each returns normally for every input: a refused input is an error reply or value,
// never a crash, a hang or an unbounded allocation; a broken property ends the process. Shared
// by the fuzz targets and the unit test that replays their kept corpus.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hx::ntfs::fuzz {

// A raw HTTP request (request target, headers, form body) sent in pieces drawn from the input to
// the helper's front, which runs over scripted rights, owners and locks with helper key "k3y".
// The front answers every request, with an HTTP reply or by closing the connection.
void Requests(const std::uint8_t* data, std::size_t size);
// The same, sent to the helper's production front (the wait for each request's head, the gate
// and the routing factory behind it, as the service starts them); every request is answered or
// closed, and whether a head has arrived reads the same for every prefix of it that has.
void FrontRequests(const std::uint8_t* data, std::size_t size);
// One INI text read as each of the helper's configuration files (config.ini, pathmap.ini,
// realtimeconfig.ini); request paths are then mapped through the path map read.
void Settings(const std::uint8_t* data, std::size_t size);

// The reply of the server to a pushed change document, read for its first command: a reply
// that is refused leaves the command's fields as they were.
void PushReply(const std::uint8_t* data, std::size_t size);
// A BSON document read back from MongoDB as each of the realtime indexer's documents: a site, an
// external folder and a stored record. A record whose id is no UUID text is the UUID parser's
// syntax error; every other record reads.
void SyncDocuments(const std::uint8_t* data, std::size_t size);

}  // namespace hx::ntfs::fuzz
