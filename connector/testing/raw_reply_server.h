// connector/testing/raw_reply_server.h: a stand-in server that answers with bytes exactly as a
// test gives them, status line and headers included, for replies no HTTP library would write.
// Test-only; header-only, on the network library alone, so that the fuzz targets use it too.
//
//   RawReplyServer server;
//   server.serve("HTTP/1.1 206 Partial Content\r\nContent-Length: 3\r\n\r\nabc");
//   connector config: url = server.url()
//
// Thread-safety: `serve` may be called from any thread while the server runs.
#pragma once

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#ifndef _WIN32
#include <sys/socket.h>
#endif

namespace Harbex::testing {

// Answers every connection on 127.0.0.1 (an ephemeral port) with the reply given last, byte for
// byte: it reads the request (head and declared body), writes the reply, ends its sending side
// and waits for the client to close. One connection at a time, on a thread of its own, until the
// server is destroyed.
class RawReplyServer {
 public:
  RawReplyServer() : socket_(Poco::Net::SocketAddress("127.0.0.1", 0)) {
    thread_ = std::thread([this] { run(); });
  }
  ~RawReplyServer() {
    stop_ = true;
    try {
      // Wakes the accept: the loop sees the stop and ends.
      Poco::Net::StreamSocket wake(socket_.address());
    } catch (const Poco::Exception&) {
    }
    thread_.join();
  }
  RawReplyServer(const RawReplyServer&) = delete;
  RawReplyServer& operator=(const RawReplyServer&) = delete;

  int port() const { return socket_.address().port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  void serve(std::string reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }

 private:
  void run() {
    while (!stop_) {
      try {
        Poco::Net::StreamSocket peer = socket_.acceptConnection();
        if (stop_) break;
        peer.setReceiveTimeout(Poco::Timespan(10, 0));
        peer.setSendTimeout(Poco::Timespan(10, 0));
        readRequest(peer);
        std::string reply;
        {
          std::lock_guard lock(mu_);
          reply = reply_;
        }
        for (std::size_t at = 0; at < reply.size();) {
          const int n = peer.sendBytes(
              reply.data() + at,
              static_cast<int>(std::min<std::size_t>(reply.size() - at, 1 << 20)), kNoSignal);
          if (n <= 0) break;
          at += static_cast<std::size_t>(n);
        }
        peer.shutdownSend();
        char block[4096];
        while (peer.receiveBytes(block, sizeof block) > 0) {
        }
      } catch (const Poco::Exception&) {
        // the client went away early: the next one connects anew
      }
    }
  }

  static void readRequest(Poco::Net::StreamSocket& peer) {
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && peer.receiveBytes(&c, 1) == 1) head += c;
    Poco::Net::HTTPRequest request;
    std::istringstream in(head);
    request.read(in);
    std::size_t left =
        request.hasContentLength() ? static_cast<std::size_t>(request.getContentLength64()) : 0;
    char block[4096];
    while (left != 0) {
      const int n = peer.receiveBytes(block, static_cast<int>(std::min(left, sizeof block)));
      if (n <= 0) break;
      left -= static_cast<std::size_t>(n);
    }
  }

#ifdef MSG_NOSIGNAL
  static constexpr int kNoSignal = MSG_NOSIGNAL;  // a client gone away is no signal
#else
  static constexpr int kNoSignal = 0;
#endif

  Poco::Net::ServerSocket socket_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string reply_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace Harbex::testing
