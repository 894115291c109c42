#include "pkg/http/listen.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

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

hx::Error BindFailure(const std::string& host_port) {
  return hx::Error(hx::kUnavailable,
                   "listen tcp " + host_port + ": cannot bind (address in use or not available)");
}

}  // namespace hx::http
