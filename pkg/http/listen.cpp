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
#include <cstring>
#include <mutex>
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

// The system's pick for a socket bound to port 0 on every address, closed again.
hx::Result<int> SystemPick() {
#ifdef _WIN32
  WSADATA wsa;  // Winsock stays started: the program's other sockets may need it too
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
    return hx::Fail(hx::kUnavailable, "listen tcp :0: no sockets");
  }
  SOCKET fd = ::socket(AF_INET, SOCK_STREAM, 0);
  bool opened = fd != INVALID_SOCKET;
  auto close_fd = [&] { ::closesocket(fd); };
  auto cause = [] { return "error " + std::to_string(::WSAGetLastError()); };
  using Length = int;
#else
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool opened = fd >= 0;
  auto close_fd = [&] { ::close(fd); };
  auto cause = [] { return std::string(std::strerror(errno)); };
  using Length = socklen_t;
#endif
  if (!opened) return hx::Fail(hx::kUnavailable, "listen tcp :0: " + cause());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = 0;
  Length len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::string why = cause();
    close_fd();
    return hx::Fail(hx::kUnavailable, "listen tcp :0: " + why);
  }
  close_fd();
  return static_cast<int>(ntohs(addr.sin_port));
}

}  // namespace

hx::Result<int> FreePort() {
  // The system picks at random among the free ports, so two calls in a row can give one port
  // (about one pair in fourteen thousand), and a caller that takes two ports for two servers
  // would start them on one. A port given within the last picks is picked again instead.
  constexpr std::size_t kRemembered = 64;
  constexpr int kAttempts = 16;
  static std::mutex mutex;
  static std::array<int, kRemembered> given{};
  static std::size_t next = 0;
  std::lock_guard lock(mutex);
  hx::Result<int> port = SystemPick();
  for (int attempt = 1; port && attempt < kAttempts &&
                        std::find(given.begin(), given.end(), *port) != given.end();
       ++attempt) {
    port = SystemPick();
  }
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
