#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>


#include "messenger/pkg/util/util.h"
#include "pkg/log/stamped.h"

namespace hx::messenger::util {

hx::Result<std::string> GenerateToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return hx::Fail(hx::kIO, buf);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

int RunToken(std::ostream& out, std::ostream& err) {
  auto token = GenerateToken();
  if (!token) {
    // A token the user would paste into the configuration must never be a made-up value: say so
    // and fail, so that scripts do not carry on with an empty secret.
    err << "Error generating API secret: " << token.error().message() << "\n";
    return 1;
  }
  out << "Bearer " << *token << "\n";
  return 0;
}

hx::Status ValidateToken(const std::string& received, const std::string& configured) {
  if (configured.empty()) return hx::Fail(hx::kPermissionDenied, "invalid token");
  if (received.size() < 64) return hx::Fail(hx::kPermissionDenied, "invalid token format");
  if (received.size() != configured.size() ||
      CRYPTO_memcmp(received.data(), configured.data(), received.size()) != 0) {
    return hx::Fail(hx::kPermissionDenied, "invalid token");
  }
  return {};
}

hx::Status ValidateIP(const std::string& address, const std::map<std::string, bool>& allowlist) {
  auto it = allowlist.find(address);
  if (it == allowlist.end() || !it->second) {
    return hx::Fail(hx::kPermissionDenied, "IP address not allowed");
  }
  return {};
}

std::string DateTimePrefix() { return hx::log::StampPrefix(); }

}  // namespace hx::messenger::util
