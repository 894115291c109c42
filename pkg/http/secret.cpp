/*
 * Hashes both texts with SHA-256, so that inputs of different lengths are compared as 32-byte
 * digests.
 */
#include "pkg/http/secret.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>

namespace hx::http {
namespace {

std::array<unsigned char, SHA256_DIGEST_LENGTH> Digest(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

}  // namespace

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  const auto da = Digest(a), db = Digest(b);
  // Unlike memcmp, this does not stop at the first differing byte.
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

}  // namespace hx::http
