// pkg/http/listen.h: the listening address of a server, and the socket rule that keeps two
// servers off one port. Nothing here depends on an HTTP library, so a server built on another
// one takes the same rules.
//
//   auto hp = SplitHostPort("127.0.0.1:15015");   // {"127.0.0.1", 15015}
//   RefuseSharedPort(fd);                          // before bind()
#pragma once

#include <string>

#include "pkg/errors/error.h"

namespace hx::http {

struct HostPort {
  std::string host;  // without brackets; "0.0.0.0" for an empty host
  int port = 0;
};

// "host:port" or "[v6]:port"; an empty host listens on every address ("0.0.0.0"). The port is
// 0 to 65535 in decimal digits. kInvalidArgument: "address <text>: missing port in address" or
// "address <text>: invalid port".
hx::Result<HostPort> SplitHostPort(const std::string& host_port);

// True for 127.0.0.0/8, ::1 and "localhost" (the host part of host:port).
bool IsLoopbackHost(const std::string& host_port);

// Sets a listening socket up before bind(): a quick restart may reuse the address (SO_REUSEADDR)
// but a port another socket listens on is refused (no SO_REUSEPORT, which would let a second
// server share it); on Windows the socket is exclusive (SO_EXCLUSIVEADDRUSE), since there
// SO_REUSEADDR would let it take a port another socket listens on. 0, or -1 with errno set (on
// Windows with WSAGetLastError set).
int RefuseSharedPort(int fd);

// A TCP port that is free on every address at the time of the call (a socket bound to it, closed
// again), picked at random from 10000 up to the start of the system's range of ephemeral ports,
// so that no outgoing connection takes it before the caller binds it; the system's pick for port
// 0 where that range starts too low or no port there was free. None of the last 64 ports it gave
// in this process, so that ports taken one after the other for several servers differ.
// kUnavailable "listen tcp :<port>: <cause>" when no socket could be bound. Thread-safe.
hx::Result<int> FreePort();

// The error of a listen that could not bind `host_port`: kUnavailable, "listen tcp <host_port>:
// cannot bind (address in use or not available)".
hx::Error BindFailure(const std::string& host_port);

}  // namespace hx::http
