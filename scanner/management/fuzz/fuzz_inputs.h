// scanner/management/fuzz/fuzz_inputs.h: raw HTTP requests to the management servers of the
// networker and of maestro, each with its program's metrics plug-in, serving over loopback for
// the length of the process. Every request is answered with a status line, or the connection is
// closed. Shared by the fuzz targets and the unit test that replays their kept corpus.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hx::scanner::management::fuzz {

// The request (request line, headers, body) sent in pieces drawn from the input.
void NetworkerRequests(const std::uint8_t* data, std::size_t size);
void MaestroRequests(const std::uint8_t* data, std::size_t size);

}  // namespace hx::scanner::management::fuzz
