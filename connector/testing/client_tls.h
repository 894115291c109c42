// connector/testing/client_tls.h: the TLS files of an API client test, and a working directory
// to find them in.
//
//   hx::testenv::TestFolder dir("tls");
//   auto tls = ClientTls::Make(dir.path());      // certs + clientca.pem + clientcert.pem
//   WorkingDirectory here(dir.str());            // the client's relative file names resolve
//   Harbex::initializeSSL("CLIENT_USE", "VERIFY_STRICT");
//   ApiTestServer server({.tls = tls->serverFiles()});
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "pkg/http/server/server.h"
#include "pkg/testenv/certs.h"

namespace Harbex::testing {

struct ClientTls {
  // Makes the throw-away certificates in `dir` and writes there "clientca.pem" (the CA) and
  // "clientcert.pem" (the client certificate signed by it, with its key).
  static std::expected<ClientTls, std::string> Make(const std::filesystem::path& dir);

  hx::testenv::TestCerts certs;
  std::filesystem::path dir;

  hx::http::TlsFiles serverFiles() const { return {certs.server.cert, certs.server.key}; }
  static hx::http::TlsFiles files(const hx::testenv::CertFiles& f) { return {f.cert, f.key}; }
};

// Makes `dir` the process's working directory until destroyed.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& dir);
  ~WorkingDirectory();
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace Harbex::testing
