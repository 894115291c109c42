// testing/device_directory.h: a loopback device directory service for tests, over HTTP or HTTPS.
//
// It listens on 127.0.0.1 (reached as "localhost") and answers every request with the reply the
// test set (by default the envelope of an accepted announcement); requests to another path than
// the directory's are answered 404. Every request is recorded with its form fields decoded once.
// Requests and replies are those of LoopbackServer.
//
//   hx::testing::FakeDeviceDirectory directory(FakeDeviceDirectory::Scheme::kHttps);
//   directory.reply(FakeDeviceDirectory::Reply::envelope("init", 2, "refused"));
//   EXPECT_FALSE(Nelvor::Util::registerNelvor(false, "", directory.url()));
//   EXPECT_EQ(directory.requests().at(0).field("plugprivateip"), "127.0.0.1");
//
// Over HTTPS it presents a certificate for "localhost" and 127.0.0.1 signed by a test CA. Made
// with its own certificates, it points SSL_CERT_FILE at their CA while it lives; made with a
// certificate set of another loopback service, it shares that service's CA and leaves
// SSL_CERT_FILE alone. A silent reply holds its connection until the client gave up or the
// directory is destroyed. Its tests run on Linux only ("_remote_test.cpp").
//
// Thread-safety: scripting and reading the records may happen while requests are served.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/testenv/certs.h"
#include "platform/testing/loopback_server.h"

namespace hx::testing {

class FakeDeviceDirectory {
 public:
  // The directory's path under its host (that of the built-in address).
  static constexpr const char* kPath = "/api/ip/init.php";

  using Request = LoopbackServer::Request;
  using Reply = LoopbackServer::Reply;

  enum class Scheme { kHttp, kHttps };

  // Starts serving; a failure is reported as a test failure and leaves the directory stopped
  // (port() is 0). `certs`: the certificate set to present over HTTPS instead of its own.
  explicit FakeDeviceDirectory(Scheme scheme, const hx::testenv::TestCerts* certs = nullptr);
  // Releases a silent reply, stops serving and restores SSL_CERT_FILE.
  ~FakeDeviceDirectory();
  FakeDeviceDirectory(const FakeDeviceDirectory&) = delete;
  FakeDeviceDirectory& operator=(const FakeDeviceDirectory&) = delete;

  int port() const;
  // "<scheme>://localhost:<port>" followed by `path`.
  std::string url(const std::string& path = kPath) const;

  // Every later request is answered with `reply`.
  void reply(const Reply& reply);
  std::vector<Request> requests() const;

 private:
  Reply answer(const Request& request);

  Scheme scheme_;
  std::unique_ptr<hx::testenv::TestFolder> dir_;
  std::unique_ptr<ScopedCertFile> trust_;

  mutable std::mutex mutex_;
  Reply reply_;                    // guarded by mutex_
  std::vector<Request> requests_;  // guarded by mutex_

  std::unique_ptr<LoopbackServer> server_;  // last: stops before the rest goes
};

}  // namespace hx::testing
