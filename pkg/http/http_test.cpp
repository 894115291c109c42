/*
 * Tests the parsing of listening addresses, the rule that a port has one listener, the choice of
 * free ports and the comparison of secrets. The parsing and comparison tests run on fixed texts,
 * while the port tests open real sockets and so depend on the machine's state. BoundSocket goes
 * through a server's steps (RefuseSharedPort, bind, listen), so the rule is tried against the
 * system itself.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "pkg/http/listen.h"
#include "pkg/http/secret.h"

namespace hx::http {
namespace {

TEST(ListenTest, SplitHostPort) {
  // std::stoi alone would accept "+80" and " 80", so those two rows hold the digits-only check in
  // place; 65535 and 65536 lie on either side of the limit.
  const struct {
    std::string in;
    bool ok;
    std::string host;
    int port;
  } kCases[] = {
      {"127.0.0.1:15015", true, "127.0.0.1", 15015},
      {":8080", true, "0.0.0.0", 8080},
      {"[::1]:0", true, "::1", 0},
      {"localhost:65535", true, "localhost", 65535},
      {"host:65536", false, "", 0},
      {"host:+80", false, "", 0},
      {"host: 80", false, "", 0},
      {"host:", false, "", 0},
      {"host", false, "", 0},
  };
  for (const auto& c : kCases) {
    auto hp = SplitHostPort(c.in);
    ASSERT_EQ(hp.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(hp->host, c.host) << c.in;
    EXPECT_EQ(hp->port, c.port) << c.in;
  }
  EXPECT_EQ(SplitHostPort("host").error().message(), "address host: missing port in address");
  EXPECT_EQ(SplitHostPort("h:x").error().message(), "address h:x: invalid port");
  EXPECT_EQ(BindFailure("h:1").message(),
            "listen tcp h:1: cannot bind (address in use or not available)");
}

TEST(ListenTest, IsLoopbackHost) {
  for (const char* yes : {"127.0.0.1:1", "127.9.9.9:1", "localhost:1", "[::1]:1"})
    EXPECT_TRUE(IsLoopbackHost(yes)) << yes;
  // The last two name loopback hosts but have no port, so the split fails and the answer is false.
  for (const char* no : {"0.0.0.0:1", ":1", "10.0.0.1:1", "[::]:1", "localhost", "127.0.0.1"})
    EXPECT_FALSE(IsLoopbackHost(no)) << no;
}

// A loopback TCP socket set up by RefuseSharedPort and bound to `port` (0: any); -1 on failure.
int BoundSocket(int port, int* bound = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || RefuseSharedPort(fd) != 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // Listening matters as well as binding: on Linux, SO_REUSEADDR lets two sockets bind one port
  // while neither listens.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  // For port 0 the system chooses the number, so it is read back from the socket.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (bound) *bound = ntohs(a.sin_port);
  return fd;
}

TEST(ListenTest, ATakenPortIsRefusedAndAFreedOneTakenAgain) {
  int port = 0;
  int first = BoundSocket(0, &port);
  ASSERT_GE(first, 0);
  errno = 0;
  EXPECT_EQ(BoundSocket(port), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  ::close(first);
  int again = BoundSocket(port);
  EXPECT_GE(again, 0);
  if (again >= 0) ::close(again);
}

// Two servers started on two ports picked one after the other must not meet on one: the system's
// own picks repeat one of the last 64 about once in 256 picks. The ports lie below the range of
// ephemeral ports, where no outgoing connection takes them.
TEST(ListenTest, PortsPickedOneAfterTheOtherDiffer) {
  int ephemeral = 0;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d", &ephemeral) != 1) ephemeral = 0;
    std::fclose(f);
  }
  std::vector<int> ports;
  for (int i = 0; i < 256; ++i) {
    auto port = FreePort();
    ASSERT_TRUE(port.has_value()) << port.error().message();
    EXPECT_GE(*port, 10000);
    // With fewer than 1000 ports between 10000 and the ephemeral range, FreePort takes the
    // system's own pick, which need not lie below that range.
    if (ephemeral > 11000) EXPECT_LT(*port, ephemeral);
    // Up to 63 ports before this one: with 100 given, those at index 37 to 99.
    const auto recent = ports.size() < 63 ? ports.begin() : ports.end() - 63;
    EXPECT_EQ(std::find(recent, ports.end(), *port), ports.end()) << *port << " again";
    ports.push_back(*port);
  }
}

TEST(SecretTest, ConstantTimeEquals) {
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_TRUE(ConstantTimeEquals("Basic YWRtaW46czNjcmV0", "Basic YWRtaW46czNjcmV0"));
  // The explicit length keeps the zero byte and what follows it in the string.
  EXPECT_TRUE(ConstantTimeEquals(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(ConstantTimeEquals(std::string("a\0b", 3), std::string("a\0c", 3)));
  EXPECT_FALSE(ConstantTimeEquals("secret", "secre"));
  EXPECT_FALSE(ConstantTimeEquals("secret", "secret!"));
  EXPECT_FALSE(ConstantTimeEquals("secret", "Secret"));
  EXPECT_FALSE(ConstantTimeEquals("", "x"));
}

}  // namespace
}  // namespace hx::http
