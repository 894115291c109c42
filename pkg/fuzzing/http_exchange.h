// pkg/fuzzing/http_exchange.h: a fuzzed HTTP request sent to a server of this process over
// loopback, in pieces drawn from the request itself, as a client on a slow network would send it.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

#include "pkg/fuzzing/invariant.h"
#include "pkg/fuzzing/splits.h"

namespace hx::fuzz {

// Sends `request` to 127.0.0.1:`port` from an address of 127.1.0.0/16, ends the sending side and
// returns all the server writes until it closes the connection; nothing when it resets the
// connection. A server that neither answers nor closes within 20 s breaks the run.
inline std::string ExchangeHttp(int port, std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Check(fd >= 0, "socket");
  // Each exchange leaves its connection waiting out its time after the close; tens of thousands
  // a minute from one address would use up its ports. So each comes from the next address of
  // 127.1.0.0/16.
  static std::atomic<std::uint32_t> next{0};
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | (next++ & 0xFFFF));
  Check(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0, "bind");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // The fuzzer's timer signal may interrupt any call here: each goes on (or, for the connect,
  // finishes in the background) after it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Check(errno == EINTR, "connect");
    pollfd out{fd, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    while (::poll(&out, 1, 10000) < 0) Check(errno == EINTR, "poll");
    Check(::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0, "connect");
  }
  Splits splits(request);
  for (std::string_view rest = request; !rest.empty();) {
    const std::size_t n = std::min(splits.Next(), rest.size());
    // A server that refused the request before its end may have closed already: its reply is
    // still read.
    const ssize_t sent = ::send(fd, rest.data(), n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd in{fd, POLLIN, 0};
    const int ready = left.count() <= 0 ? 0 : ::poll(&in, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) Broken("the server answers within 20 s");
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) reply.clear();  // reset by the server: no answer to judge
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

// Every answer begins with a status line: a version, a space and a three-digit status.
inline void CheckStatusLine(const std::string& reply) {
  if (reply.empty()) return;  // closed without an answer
  const std::size_t space = reply.find(' ');
  auto digit = [&](std::size_t i) { return std::isdigit(static_cast<unsigned char>(reply[i])); };
  Check(space != std::string::npos && reply.size() >= space + 4 && digit(space + 1) &&
            digit(space + 2) && digit(space + 3),
        "the server answers with a status line");
}

}  // namespace hx::fuzz
