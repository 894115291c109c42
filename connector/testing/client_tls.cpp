#include "connector/testing/client_tls.h"

#include <fstream>

namespace Harbex::testing {

namespace {
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
}  // namespace

std::expected<ClientTls, std::string> ClientTls::Make(const std::filesystem::path& dir) {
  auto certs = hx::testenv::TestCerts::Make(dir);
  if (!certs) return std::unexpected(certs.error());
  std::ofstream(dir / "clientca.pem", std::ios::binary) << readAll(certs->ca.cert);
  std::ofstream(dir / "clientcert.pem", std::ios::binary)
      << readAll(certs->client.cert) << readAll(certs->client.key);
  return ClientTls{.certs = *certs, .dir = dir};
}

WorkingDirectory::WorkingDirectory(const std::filesystem::path& dir)
    : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

WorkingDirectory::~WorkingDirectory() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
}

}  // namespace Harbex::testing
