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

// A token path of the event API: the input, percent-encoded byte for byte, as the segment of
// GET /api/v1/event/token/{token}. Only a token of the UUID text form reaches the status store;
// every other is answered 400 (404 where it holds a "/").
void TokenPaths(const std::uint8_t* data, std::size_t size);

// One NewEvent call over the messenger's gRPC server (plain, token of 64 "k"s): the first byte
// chooses whether an "authorization" value is sent and whether it is the token; the first line
// of the rest is the value otherwise, the following lines up to an empty one further metadata as
// name=value, and what follows them the message's bytes. Names and values are first made ones a
// client may send. A call without the token is refused as unauthenticated and stores nothing.
void GrpcCalls(const std::uint8_t* data, std::size_t size);

// One externals record as the network reader gets it from MongoDB (whole and valid BSON, as the
// driver hands it over): a network that reads belongs to the tenant it was read for, with an id
// in hexadecimal or none.
void NetworkRecords(const std::uint8_t* data, std::size_t size);

}  // namespace hx::messenger::fuzz
