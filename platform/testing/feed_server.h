// testing/feed_server.h: a loopback news feed server for tests, over plain HTTP.
//
// It listens on 127.0.0.1 (reached as "localhost") and answers GET requests from a script of
// replies that the test sets: each request takes the next reply, and the last one answers every
// request after it. Without a script it answers 200 with an empty feed. Every request is
// recorded. Requests and replies are those of LoopbackServer; a silent reply holds its
// connection until the client gave up or the server is destroyed.
//
//   hx::testing::FakeFeedServer feed;
//   feed.script({FakeFeedServer::Reply::text("<rss>one</rss>", "application/rss+xml"),
//                FakeFeedServer::Reply::httpStatus(404, "gone")});
//   ... feed.url() ...
//
// Its tests run on Linux only ("_remote_test.cpp"). Thread-safety: scripting and reading the
// records may happen while requests are served.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/testing/loopback_server.h"

namespace hx::testing {

class FakeFeedServer {
 public:
  static constexpr const char* kPath = "/news/feed.xml";

  using Request = LoopbackServer::Request;
  using Reply = LoopbackServer::Reply;

  // Starts serving; a failure is reported as a test failure (port() is then 0).
  FakeFeedServer();
  // Releases a silent reply and stops serving.
  ~FakeFeedServer();
  FakeFeedServer(const FakeFeedServer&) = delete;
  FakeFeedServer& operator=(const FakeFeedServer&) = delete;

  int port() const;
  // "http://localhost:<port>" followed by `path`.
  std::string url(const std::string& path = kPath) const;

  // The replies of the next requests, in order; the last one stays for every later request.
  void script(std::vector<Reply> replies);
  std::vector<Request> requests() const;

 private:
  Reply answer(const Request& request);

  mutable std::mutex mutex_;
  std::vector<Reply> replies_;     // guarded by mutex_
  std::size_t next_ = 0;           // guarded by mutex_
  std::vector<Request> requests_;  // guarded by mutex_

  std::unique_ptr<LoopbackServer> server_;  // last: stops before the rest goes
};

}  // namespace hx::testing
