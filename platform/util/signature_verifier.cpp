/*
 * Makes RSA key pairs as text, signs content with the private key and checks signatures with the
 * public one. The private key is written and read under passPhrase(), so signing works only while
 * that gives the phrase the key was saved under. Signatures pass between the two sides as
 * hexadecimal text, which is turned back into bytes here before the digest engine checks them.
 */
#include "platform/util/signature_verifier.h"

#include <Poco/Crypto/RSADigestEngine.h>
#include <Poco/Crypto/RSAKey.h>

#include <sstream>

namespace Nelvor::Util {

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Any other character counts as 0, so decoding itself never fails.
  return 0;
}
}  // namespace

bool SignatureVerifier::generateKeyPair(std::string&, std::string&) { return true; }
bool SignatureVerifier::generateSignature(const std::string&, const std::string&, std::string&) {
  return true;
}
bool SignatureVerifier::verifySignature(const std::string&, const std::string&,
                                        const std::string&) {
  return false;
}

bool SignatureVerifier::generateKeyPairV2(std::string& publicKey, std::string& privateKey) {
  Poco::Crypto::RSAKey key(Poco::Crypto::RSAKey::KL_2048, Poco::Crypto::RSAKey::EXP_LARGE);
  std::ostringstream pub, priv;
  key.save(&pub, &priv, SignatureVerifier::passPhrase());
  publicKey = pub.str();
  privateKey = priv.str();
  return true;
}

bool SignatureVerifier::generateSignatureV2(const std::string& content,
                                            const std::string& privateKey, std::string& signature) {
  std::istringstream priv(privateKey);
  Poco::Crypto::RSAKey key(nullptr, &priv, SignatureVerifier::passPhrase());
  Poco::Crypto::RSADigestEngine engine(key, "SHA1");
  engine.update(content);
  signature = Poco::Crypto::DigestEngine::digestToHex(engine.signature());
  return true;
}

bool SignatureVerifier::verifySignatureV2(const std::string& content, const std::string& signature,
                                          const std::string& publicKey) {
  std::istringstream pub(publicKey);
  Poco::Crypto::RSAKey key(&pub);
  // Pads an odd length so that the loop can read pairs without running past the end: "abc" becomes
  // "0abc", the bytes 0x0a and 0xbc.
  std::string hex = signature.size() % 2 ? "0" + signature : signature;
  Poco::DigestEngine::Digest bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    bytes.push_back(static_cast<unsigned char>(hexValue(hex[i]) * 16 + hexValue(hex[i + 1])));
  }
  Poco::Crypto::RSADigestEngine engine(key, "SHA1");
  engine.update(content);
  return engine.verify(bytes);
}

}  // namespace Nelvor::Util
