// panel/testing/one_shot_http.h: a loopback HTTP server that answers "200 OK" to every request.
//
// OkServer listens on a free loopback port from construction until destruction; Url(path)
// gives its address. Thread-safety: one test thread; the server has a thread of its own.
#pragma once

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <string>
#include <thread>

namespace Nelvor::Sync::testing {

class OkServer {
 public:
  OkServer() : socket_(Poco::Net::SocketAddress("127.0.0.1", 0)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        if (!socket_.poll(Poco::Timespan(0, 20000), Poco::Net::Socket::SELECT_READ)) continue;
        try {
          Poco::Net::StreamSocket peer = socket_.acceptConnection();
          char buffer[4096];
          (void)peer.receiveBytes(buffer, sizeof buffer);
          const std::string reply =
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
          peer.sendBytes(reply.data(), static_cast<int>(reply.size()));
          peer.shutdown();
        } catch (...) {
        }
      }
    });
  }
  OkServer(const OkServer&) = delete;
  OkServer& operator=(const OkServer&) = delete;
  ~OkServer() {
    stop_ = true;
    thread_.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(socket_.address().port()) + path;
  }

 private:
  Poco::Net::ServerSocket socket_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace Nelvor::Sync::testing
