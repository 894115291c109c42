// scanner/networker/notifier/testing/silent_listener.h: a TCP listener on 127.0.0.1 that accepts
// every connection and never sends a byte, as a stopped or stalled program (or a port taken over
// by one that stays silent) looks to a gRPC client: the connection is made, the call is sent, no
// answer comes.
//
//   SilentListener silent;               // listening on a free port at once
//   ... deliver to silent.Addr() ...
//   silent.Accepted();                   // connections taken so far
//
// Thread-safety: one thread accepts; Accepted() may be called from any thread. The destructor
// closes the listener and every accepted connection.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hx::scanner::networker::notifier::testing {

class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;  // Port() stays 0; the test's assertion on it fails
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;  // the listener was shut down
        }
        std::lock_guard lock(mu_);
        conns_.push_back(conn);
      }
    });
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  ~SilentListener() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // wakes the accepting thread
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    for (int c : conns_) ::close(c);
  }

  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::size_t Accepted() const {
    std::lock_guard lock(mu_);
    return conns_.size();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<int> conns_;  // guarded by mu_
};

}  // namespace hx::scanner::networker::notifier::testing
