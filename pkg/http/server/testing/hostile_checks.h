// pkg/http/server/testing/hostile_checks.h: the checks every listener's test makes with the
// hostile clients (hostile_client.h), so that each test names only its listener:
//
//   ExpectHoldsUpAgainstHostileClients({.port = web->Port(), .post_path = "/check/ping"});
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "pkg/http/server/testing/hostile_client.h"

namespace hx::http::testing {

struct Listener {
  int port = 0;
  std::string get_path = "/check/ping";   // an ordinary request, answered at once
  std::string post_path = "/check/ping";  // where the endless chunked body goes
  std::string headers{};                  // sent with each request ("Name: value\r\n" lines)
  long pid = 0;                           // the server's process; 0: this one
};

// The resident memory any one hostile request may add.
inline constexpr std::size_t kHostileMemoryBound = 64 << 20;

// 1 GiB of head bytes (one endless line; endless short header lines) and of chunked body each
// leave the connection closed and the memory within kHostileMemoryBound of its start; with 200
// connections sending a header line every 2 s open, a new request is answered within 2 s.
inline void ExpectHoldsUpAgainstHostileClients(const Listener& l) {
  for (const auto& f : kFloods) {
    const std::string path = f.flood == Flood::kChunkedBody ? l.post_path : l.get_path;
    const auto r = FloodRequest(l.port, f.flood, std::uint64_t{1} << 30, kHostileMemoryBound, path,
                                l.pid, l.headers);
    EXPECT_TRUE(r.closed) << f.name << ": the connection stayed open after " << r.sent << " bytes";
    EXPECT_LT(r.peak_growth, kHostileMemoryBound)
        << f.name << ": memory rose by " << (r.peak_growth >> 20) << " MiB after " << (r.sent >> 20)
        << " MiB sent";
  }
  SlowClients slow(l.port, 200, std::chrono::seconds(2));
  EXPECT_EQ(slow.Connected(), 200);
  EXPECT_GT(GetStatus(l.port, l.get_path, std::chrono::seconds(2), l.headers), 0)
      << "no answer within 2 s beside 200 slow connections";
}

}  // namespace hx::http::testing
