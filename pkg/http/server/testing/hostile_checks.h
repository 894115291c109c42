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
  // Not 0: a request without `headers` is refused with this status on its head.
  int refused_status = 0;
};

// The resident memory any one hostile request may add.
inline constexpr std::size_t kHostileMemoryBound = 64 << 20;
// What refused bodies may add (the eight heads of 32 MiB each together).
inline constexpr std::size_t kRefusedBodiesBound = 32 << 20;

// Eight requests refused on their heads whose 32 MiB bodies follow: each answered and closed,
// the memory within kRefusedBodiesBound of its start.
inline void ExpectRefusedBeforeTheBody(const Listener& l) {
  const auto r = SendRefusedBodies(l.port, l.post_path, "", 8, std::uint64_t{32} << 20,
                                   l.refused_status, l.pid);
  EXPECT_EQ(r.refused, 8) << "first answer: " << r.first_reply;
  EXPECT_LT(r.peak_growth, kRefusedBodiesBound)
      << "memory rose by " << (r.peak_growth >> 20) << " MiB";
}

// A listener held by 600 one-byte connections of one address answers another address within
// 2 s, and 200 keep-alive callers of a third one twice each.
inline void ExpectFairShares(const Listener& l) {
  const auto r = CheckFairShares(l.port, l.get_path, l.headers, 600, 200);
  EXPECT_EQ(r.held, 600);
  EXPECT_EQ(r.newcomers_answered, r.newcomers) << "requests of 127.0.0.2 not answered within 2 s";
  EXPECT_EQ(r.calls_answered, r.calls) << "requests of the keep-alive callers not answered";
}

// Each framing case is answered 400 (501 for an unknown coding) once, then the connection
// closes; an HTTP/1.0 request is answered in HTTP/1.0.
inline void ExpectStrictFraming(const Listener& l) {
  for (const auto& c : FramingCases(l.get_path, l.headers)) {
    const auto r = SendAndRead(l.port, c.bytes, std::chrono::seconds(10));
    EXPECT_TRUE(r.closed) << c.name;
    EXPECT_EQ(r.Answers(), 1) << c.name << ": " << r.reply.substr(0, 400);
    EXPECT_TRUE(r.reply.rfind("HTTP/1.1 400 ", 0) == 0 || r.reply.rfind("HTTP/1.1 501 ", 0) == 0)
        << c.name << ": " << r.reply.substr(0, r.reply.find('\r'));
  }
  const auto old = SendAndRead(
      l.port, "GET " + l.get_path + " HTTP/1.0\r\n" + l.headers + "\r\n", std::chrono::seconds(10));
  EXPECT_EQ(old.reply.substr(0, 9), "HTTP/1.0 ") << old.reply.substr(0, old.reply.find('\r'));
}

// 1 GiB of head bytes (one endless line; endless short header lines) and of chunked body each
// leave the connection closed and the memory within kHostileMemoryBound of its start; with 200
// connections sending a header line every 2 s open, a new request is answered within 2 s; then
// the refused bodies (where the listener refuses some), the framing and the fair shares above.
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
  {
    SlowClients slow(l.port, 200, std::chrono::seconds(2));
    EXPECT_EQ(slow.Connected(), 200);
    EXPECT_GT(GetStatus(l.port, l.get_path, std::chrono::seconds(2), l.headers), 0)
        << "no answer within 2 s beside 200 slow connections";
  }
  if (l.refused_status != 0) ExpectRefusedBeforeTheBody(l);
  ExpectStrictFraming(l);
  ExpectFairShares(l);
}

}  // namespace hx::http::testing
