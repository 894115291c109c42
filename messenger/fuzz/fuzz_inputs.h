// messenger/fuzz/fuzz_inputs.h: feeds untrusted bytes to the messenger's readers of outside
// texts and requests. Each returns normally for every input; a broken round trip ends the process.
// Shared by the fuzz targets and the unit test that replays their kept corpus.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hx::messenger::fuzz {

// An integer and a boolean text of a command-line option, read leniently: the integer read must
// read back from its decimal form.
void LenientTexts(const std::uint8_t* data, std::size_t size);

// A raw HTTP request (request line, headers, body) sent in pieces drawn from the input to the
// event API, which runs over in-memory storage and tokens with the API token of 64 "t"s. Every
// request is answered with a status line, or the connection is closed.
void HttpRequests(const std::uint8_t* data, std::size_t size);

// One externals record as the network reader gets it from MongoDB (whole and valid BSON, as the
// driver hands it over): a network that reads belongs to the tenant it was read for, with an id
// in hexadecimal or none.
void NetworkRecords(const std::uint8_t* data, std::size_t size);

}  // namespace hx::messenger::fuzz
