/*
 * Turns each httplib request into a LoopbackRequest, passes it to the owner's answer callback and
 * translates the LoopbackReply that comes back. Serving runs on a background thread from the
 * constructor until stop(); a silent reply parks its handler on released_ until then or until the
 * limit passes. ScopedCertFile swaps SSL_CERT_FILE for as long as it lives.
 */
#include "platform/testing/loopback_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>

#include "platform/util/http.h"

namespace hx::testing {

namespace {
// A silent reply never outlasts this, whatever the client does.
constexpr std::chrono::seconds kSilenceLimit(60);
}  // namespace

// A missing field and an empty one both give an empty string.
std::string LoopbackRequest::field(const std::string& name) const {
  auto it = fields.find(name);
  return it == fields.end() ? std::string() : it->second;
}

LoopbackReply LoopbackReply::envelope(const std::string& type, int result,
                                      const std::string& message) {
  LoopbackReply reply;
  reply.body = Nelvor::Util::HTTP::getXMLResult(type, result, message);
  return reply;
}

LoopbackReply LoopbackReply::httpStatus(int code, const std::string& body) {
  LoopbackReply reply;
  reply.status = code;
  reply.body = body;
  reply.contentType = "text/html";
  return reply;
}

LoopbackReply LoopbackReply::text(const std::string& body, const std::string& contentType) {
  LoopbackReply reply;
  reply.body = body;
  reply.contentType = contentType;
  return reply;
}

LoopbackReply LoopbackReply::silence() {
  LoopbackReply reply;
  reply.silent = true;
  return reply;
}

LoopbackServer::LoopbackServer(std::unique_ptr<httplib::Server> server, Answer answer,
                               const std::string& what)
    : answer_(std::move(answer)), server_(std::move(server)) {
  // An SSLServer whose certificate or key could not be loaded is caught here, before anything is
  // bound.
  if (!server_ || !server_->is_valid()) {
    ADD_FAILURE() << what << ": server not valid";
    server_.reset();
    return;
  }
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    Request request{.method = req.method,
                    .target = req.target,
                    .path = req.path,
                    .contentType = req.get_header_value("Content-Type"),
                    .body = req.body,
                    .fields = {}};
    for (const auto& [name, value] : req.params) request.fields.emplace(name, value);
    // Runs on httplib's worker threads, possibly several at once, so the callback must guard its
    // own state.
    Reply reply = answer_(request);
    if (reply.silent) {
      holdSilently();
      res.status = 503;
      return;
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    res.set_content(reply.body, reply.contentType.c_str());
  };
  server_->Get(".*", serve);
  server_->Post(".*", serve);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    ADD_FAILURE() << what << ": no loopback port";
    port_ = 0;
    server_.reset();
    return;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so that a handler between testing the flag and going to sleep cannot miss
    // the notification. Silent handlers are released before the join because the listening thread
    // ends only after its handlers return; otherwise the join could take up to 60 seconds.
    stopping_ = true;
  }
  released_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

void LoopbackServer::holdSilently() {
  std::unique_lock lock(mutex_);
  released_.wait_for(lock, kSilenceLimit, [this] { return stopping_; });
}

ScopedCertFile::ScopedCertFile(const std::string& file) {
  // saved_ stays unset when the variable did not exist, so the destructor can tell that case from
  // a variable set to an empty string.
  if (const char* current = std::getenv("SSL_CERT_FILE")) saved_ = current;
  ::setenv("SSL_CERT_FILE", file.c_str(), 1);
}

ScopedCertFile::~ScopedCertFile() {
  if (saved_) {
    ::setenv("SSL_CERT_FILE", saved_->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

}  // namespace hx::testing
