// testing/account_service.h: a loopback HTTPS account service for tests.
//
// The service listens on 127.0.0.1 (reached as "localhost") with a certificate made for the
// test by the certificate helper of pkg/testenv, and answers requests to its path by operation
// (the "op" field of the query or of a URL-encoded form). What it answers is scripted per
// operation: reply envelopes, any status (404, 500, ...), bodies that are not XML, or silence
// until the client's time-out has passed. An operation without a script is answered 404, and so
// is every other path. Every request is recorded with its fields decoded once.
//
//   hx::testing::FakeAccountService service;
//   service.install();   // DSBaseURL is the service's URL, SSL_CERT_FILE its CA
//   service.reply("checkid", FakeAccountService::Reply::envelope("checkid", 1, "ID available"));
//   ... the code under test calls the service ...
//   EXPECT_EQ(service.requests("checkid").at(0).field("id"), "someone");
//
// A silent reply holds its connection until the client gave up (shorten the client time-out
// with Nelvor::Util::HTTPClient::setTimeout) or the service is destroyed. Tests that use this
// service run on Linux only: the Windows build has no loopback HTTPS server yet, so their file
// names end in "_remote_test.cpp".
//
// Thread-safety: scripting and reading the records may happen while requests are served.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/testenv/certs.h"
#include "platform/testing/loopback_server.h"
#include "platform/testing/scoped_config_value.h"

namespace hx::testing {

// Points the setting DSBaseURL at `url` until destruction.
class ScopedBaseURL : public ScopedConfigValue {
 public:
  explicit ScopedBaseURL(const std::string& url) : ScopedConfigValue("DSBaseURL", url) {}
};

class FakeAccountService {
 public:
  // The path of the service under its host (that of the built-in DSBaseURL).
  static constexpr const char* kPath = "/api/ds/nelvords.php";

  using Request = LoopbackRequest;
  using Reply = LoopbackReply;

  using Handler = std::function<Reply(const Request&)>;

  // Which of the test certificates the service presents.
  enum class Cert { kServer, kSelfSigned, kOtherSigned, kWrongHost, kExpired };

  // Makes the certificates and starts serving; a failure is reported as a test failure and
  // leaves the service stopped (port() is 0).
  explicit FakeAccountService(Cert cert = Cert::kServer);
  // Releases the silent replies, stops the service and undoes install().
  ~FakeAccountService();
  FakeAccountService(const FakeAccountService&) = delete;
  FakeAccountService& operator=(const FakeAccountService&) = delete;

  int port() const;
  // "https://localhost:<port>/api/ds/nelvords.php".
  std::string url() const;
  const hx::testenv::TestCerts& certs() const { return certs_; }

  // Points the process at this service until destruction: the setting DSBaseURL is url() and
  // SSL_CERT_FILE names the test CA.
  void install();

  // Every request of `op` is answered with `reply`.
  void reply(const std::string& op, const Reply& reply);
  // The requests of `op` are answered with `replies` in turn; the last one repeats.
  void replies(const std::string& op, std::vector<Reply> replies);
  // Every request of `op` is answered by `handler`, on the server's thread.
  void handle(const std::string& op, Handler handler);

  std::vector<Request> requests() const;
  std::vector<Request> requests(const std::string& op) const;
  void clearRequests();

 private:
  struct Script {
    std::vector<Reply> replies;
    std::size_t next = 0;
    Handler handler;
  };

  Reply answer(const Request& request);

  hx::testenv::TestFolder dir_{"account-service"};
  hx::testenv::TestCerts certs_;

  mutable std::mutex mutex_;
  std::map<std::string, Script> scripts_;  // guarded by mutex_
  std::vector<Request> requests_;          // guarded by mutex_

  std::unique_ptr<ScopedBaseURL> baseURL_;
  std::unique_ptr<ScopedCertFile> trust_;

  std::unique_ptr<LoopbackServer> server_;  // last: stops before the rest goes
};

}  // namespace hx::testing
