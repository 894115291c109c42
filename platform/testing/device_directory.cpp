/*
 * Serves a settable reply to device announcements from a LoopbackServer over plain HTTP or TLS.
 * Construction picks the transport and, where none are passed in for TLS, makes certificates
 * before serving begins. From then on the server's threads call answer(), which shares the current
 * reply and the request log with the test's thread under mutex_.
 */
#include "platform/testing/device_directory.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace hx::testing {

FakeDeviceDirectory::FakeDeviceDirectory(Scheme scheme, const hx::testenv::TestCerts* certs)
    : scheme_(scheme), reply_(Reply::envelope("init", 1, "Registered")) {
  std::unique_ptr<httplib::Server> server;
  if (scheme == Scheme::kHttp) {
    server = std::make_unique<httplib::Server>();
  } else {
    // Declared outside the inner block because certs may point at it until the SSLServer
    // constructor has loaded the certificate and key files.
    hx::testenv::TestCerts own;
    if (!certs) {
      dir_ = std::make_unique<hx::testenv::TestFolder>("device-directory");
      auto made = hx::testenv::TestCerts::Make(dir_->path());
      if (!made) {
        ADD_FAILURE() << "device directory certificates: " << made.error();
        return;
      }
      own = *made;
      certs = &own;
      trust_ = std::make_unique<ScopedCertFile>(own.ca.cert);
    }
    server =
        std::make_unique<httplib::SSLServer>(certs->server.cert.c_str(), certs->server.key.c_str());
  }
  server_ = std::make_unique<LoopbackServer>(
      std::move(server), [this](const Request& request) { return answer(request); },
      "device directory");
}

FakeDeviceDirectory::~FakeDeviceDirectory() { server_.reset(); }

int FakeDeviceDirectory::port() const { return server_ ? server_->port() : 0; }

std::string FakeDeviceDirectory::url(const std::string& path) const {
  return (scheme_ == Scheme::kHttps ? "https" : "http") + std::string("://localhost:") +
         std::to_string(port()) + path;
}

void FakeDeviceDirectory::reply(const Reply& reply) {
  std::lock_guard lock(mutex_);
  reply_ = reply;
}

std::vector<FakeDeviceDirectory::Request> FakeDeviceDirectory::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

FakeDeviceDirectory::Reply FakeDeviceDirectory::answer(const Request& request) {
  std::lock_guard lock(mutex_);
  // Recorded before the path check, so a request answered 404 also shows up in requests().
  requests_.push_back(request);
  if (request.path != kPath) return Reply::httpStatus(404, "Not Found");
  return reply_;
}

}  // namespace hx::testing
