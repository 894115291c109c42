// util/bounded_read.h: reading a reply body from a stream with a bound on its size.
//
// A server's reply is read into memory only up to a stated number of bytes; a longer one is
// refused once the bound is passed, without reading the rest. Header-only, so that the clients
// outside the library (hxntfs's push, the API client) read the same way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <istream>
#include <string>

namespace Nelvor::Util {

// The most a reply whose size no protocol of ours states may hold.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{64} << 20;
// The most of a refused body that goes into a log line.
inline constexpr std::size_t kMaxLoggedBodyBytes = 4096;

// Appends what `in` holds up to its end to `out`; false, once more than `limit` bytes have come,
// with at most limit + one block read and nothing more taken from the stream.
inline bool readAtMost(std::istream& in, std::size_t limit, std::string& out) {
  char block[8192];
  std::size_t total = 0;
  while (in.read(block, static_cast<std::streamsize>(
                            std::min<std::size_t>(sizeof block, limit - total + 1))) ||
         in.gcount() > 0) {
    const auto n = static_cast<std::size_t>(in.gcount());
    total += n;
    if (total > limit) return false;
    out.append(block, n);
  }
  return true;
}

// A body as a log line shows it: at most kMaxLoggedBodyBytes of it, and a note of what was left
// out.
inline std::string bodyForLog(const std::string& body) {
  if (body.size() <= kMaxLoggedBodyBytes) return body;
  return body.substr(0, kMaxLoggedBodyBytes) + "... (" +
         std::to_string(body.size() - kMaxLoggedBodyBytes) + " more bytes)";
}

}  // namespace Nelvor::Util
