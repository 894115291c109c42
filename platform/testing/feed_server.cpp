/*
 * Hands out scripted replies over plain HTTP, one per request, and logs each request. The test's
 * thread sets the script and the server's threads consume it through answer(), both under mutex_.
 */
#include "platform/testing/feed_server.h"

#include <httplib.h>

#include <algorithm>

namespace hx::testing {

FakeFeedServer::FakeFeedServer()
    : replies_{Reply::text("<rss></rss>", "application/rss+xml")},
      server_(std::make_unique<LoopbackServer>(
          std::make_unique<httplib::Server>(),
          [this](const Request& request) { return answer(request); }, "feed server")) {}

FakeFeedServer::~FakeFeedServer() { server_.reset(); }

int FakeFeedServer::port() const { return server_ ? server_->port() : 0; }

std::string FakeFeedServer::url(const std::string& path) const {
  return "http://localhost:" + std::to_string(port()) + path;
}

void FakeFeedServer::script(std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  // Keeps replies_ non-empty, since answer() computes size() - 1, which would wrap around for an
  // empty list.
  if (replies.empty()) replies.push_back(Reply::text("<rss></rss>", "application/rss+xml"));
  replies_ = std::move(replies);
  next_ = 0;
}

std::vector<FakeFeedServer::Request> FakeFeedServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

FakeFeedServer::Reply FakeFeedServer::answer(const Request& request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
  // With two replies, successive requests take indexes 0, 1, 1 and so on.
  const Reply reply = replies_[std::min(next_, replies_.size() - 1)];
  ++next_;
  return reply;
}

}  // namespace hx::testing
