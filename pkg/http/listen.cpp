#include "pkg/http/listen.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

namespace hx::http {

hx::Result<HostPort> SplitHostPort(const std::string& host_port) {
  const std::size_t colon = host_port.rfind(':');
  if (colon == std::string::npos) {
    return hx::Fail(hx::kInvalidArgument, "address " + host_port + ": missing port in address");
  }
  std::string host = host_port.substr(0, colon);
  const std::string port = host_port.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "0.0.0.0";
  int n = 0;
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || (n = std::stoi(port)) > 65535) {
    return hx::Fail(hx::kInvalidArgument, "address " + host_port + ": invalid port");
  }
  return HostPort{host, n};
}

bool IsLoopbackHost(const std::string& host_port) {
  auto hp = SplitHostPort(host_port);
  if (!hp) return false;
  const std::string& host = hp->host;
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

int RefuseSharedPort(int fd) {
#ifdef _WIN32
  // Windows lets any socket bind a port with SO_REUSEADDR, even one that listens; an exclusive
  // socket is refused a port in use and keeps others off its own.
  BOOL yes = TRUE;
  return ::setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                      reinterpret_cast<const char*>(&yes), sizeof(yes)) == 0
             ? 0
             : -1;
#else
  int yes = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes)) != 0) return -1;
#ifdef SO_REUSEPORT
  int no = 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &no, sizeof(no)) != 0) return -1;
#endif
  return 0;
#endif
}

namespace {

// A socket bound to `port` (0: the system's pick) on every address and closed again: the port
// it had. A port that another socket holds is refused on both systems.
hx::Result<int> BindOnce(int port) {
  const std::string where = "listen tcp :" + std::to_string(port) + ": ";
#ifdef _WIN32
  WSADATA wsa;  // Winsock stays started: the program's other sockets may need it too
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return hx::Fail(hx::kUnavailable, where + "no sockets");
  SOCKET fd = ::socket(AF_INET, SOCK_STREAM, 0);
  bool opened = fd != INVALID_SOCKET && RefuseSharedPort(static_cast<int>(fd)) == 0;
  auto close_fd = [&] {
    if (fd != INVALID_SOCKET) ::closesocket(fd);
  };
  auto cause = [] { return "error " + std::to_string(::WSAGetLastError()); };
  using Length = int;
#else
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool opened = fd >= 0;
  auto close_fd = [&] {
    if (fd >= 0) ::close(fd);
  };
  auto cause = [] { return std::string(std::strerror(errno)); };
  using Length = socklen_t;
#endif
  if (!opened) {
    std::string why = cause();
    close_fd();
    return hx::Fail(hx::kUnavailable, where + why);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  Length len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::string why = cause();
    close_fd();
    return hx::Fail(hx::kUnavailable, where + why);
  }
  close_fd();
  return static_cast<int>(ntohs(addr.sin_port));
}

// The end of the range FreePort picks from: below the system's range of ephemeral ports, which
// starts at 32768 on Linux and 49152 on Windows by default.
int BelowEphemeral() {
  int first = 32768;
#ifndef _WIN32
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    int low = 0;
    if (std::fscanf(f, "%d", &low) == 1 && low > 0) first = std::min(first, low);
    std::fclose(f);
  }
#endif
  return first;
}

}  // namespace

hx::Result<int> FreePort() {
  // A port of the ephemeral range, free when picked, can be taken as the source port of an
  // outgoing connection before the caller's server binds it (seen while other programs opened
  // a thousand connections at once), so the port comes from below that range. The system
  // picks at random among the free ports, so two calls in a row could give one port, and a
  // caller that takes two ports for two servers would start them on one: a port given within
  // the last picks is picked again instead.
  constexpr int kLowest = 10000;
  constexpr std::size_t kRemembered = 64;
  constexpr int kAttempts = 64;
  static std::mutex mutex;
  static std::array<int, kRemembered> given{};
  static std::size_t next = 0;
  static std::mt19937 random{std::random_device{}()};
  static const int below = BelowEphemeral();
  std::lock_guard lock(mutex);
  auto fresh = [&](int port) { return std::find(given.begin(), given.end(), port) == given.end(); };
  hx::Result<int> port = hx::Fail(hx::kUnavailable, "listen tcp :0: no port picked");
  if (below - kLowest >= 1000) {
    std::uniform_int_distribution<int> pick(kLowest, below - 1);
    for (int attempt = 0; attempt < kAttempts && !port; ++attempt) {
      const int wanted = pick(random);
      if (fresh(wanted)) port = BindOnce(wanted);
    }
  }
  // A machine whose ephemeral range starts low, or whose low ports are all taken: the system's
  // own pick.
  for (int attempt = 0; attempt < 16 && (!port || !fresh(*port)); ++attempt) port = BindOnce(0);
  if (port) {
    given[next] = *port;
    next = (next + 1) % kRemembered;
  }
  return port;
}

hx::Error BindFailure(const std::string& host_port) {
  return hx::Error(hx::kUnavailable,
                   "listen tcp " + host_port + ": cannot bind (address in use or not available)");
}

}  // namespace hx::http
