// pkg/testenv/certs.h: throw-away certificates for tests that speak TLS.
//
// Nothing here is committed: a test makes its certificates when it starts, in a folder of its
// own, and the folder goes when the test ends.
//
//   hx::testenv::TestFolder dir("web-tls");
//   auto certs = hx::testenv::TestCerts::Make(dir.path());
//   ASSERT_TRUE(certs) << certs.error();
//   server.UseTls(certs->server.cert, certs->server.key);
//   client.TrustCa(certs->ca.cert);
//
// Besides the CA and the server and client certificates it signed, the set holds the kinds a
// careful peer refuses: a self-signed server certificate, one signed by another CA, one for
// another host name and one that has expired. Every file is PEM; keys are unencrypted.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace hx::testenv {

// A folder of the running test's own below the temporary folder, named after the test case and
// the process; made at construction and removed with everything in it at destruction.
class TestFolder {
 public:
  explicit TestFolder(const std::string& tag = "test");
  ~TestFolder();
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// One certificate and its private key, as file paths.
struct CertFiles {
  std::string cert;
  std::string key;
};

struct TestCerts {
  // The names a server certificate is made for when none are asked.
  static inline const std::vector<std::string> kLoopbackNames = {"localhost", "127.0.0.1"};
  // The host name the wrong-host certificate names instead.
  static inline const std::string kOtherHost = "other-host.invalid";

  // Makes the whole set in `dir` (created when missing). Each entry of `names` that reads as an
  // IP address becomes an IP subject alternative name, every other one a DNS name; the first is
  // also the subject's common name. The error says what failed.
  static std::expected<TestCerts, std::string> Make(
      const std::filesystem::path& dir, const std::vector<std::string>& names = kLoopbackNames);

  CertFiles ca;           // the throw-away CA (its cert is what clients trust)
  CertFiles server;       // for `names`, signed by the CA
  CertFiles client;       // a client certificate signed by the CA ("hx-test-client")
  CertFiles self_signed;  // for `names`, signed by its own key
  CertFiles other_ca;     // another CA, which signed nothing the peers see except other_signed
  CertFiles other_signed; // for `names`, signed by other_ca
  CertFiles wrong_host;   // signed by the CA, for kOtherHost only
  CertFiles expired;      // signed by the CA, for `names`, valid until yesterday
};

}  // namespace hx::testenv
