// util/signature_verifier.h: RSA key pairs, SHA-1 RSA signatures (PKCS#1 v1.5) as hexadecimal
// text, and their verification. Stateless; callable from any thread.
#pragma once

#include <string>

namespace Nelvor::Util {

class SignatureVerifier {
 public:
  // The pass phrase under which private keys are saved when no setting "SignaturePassPhrase"
  // names another.
  static constexpr const char* kDefaultPassPhrase = "quimpa";

  // The setting "SignaturePassPhrase", else the default.
  static std::string passPhrase();

  static bool generateKeyPair(std::string& publicKey, std::string& privateKey);
  static bool generateKeyPairV2(std::string& publicKey, std::string& privateKey);
  static bool generateSignature(const std::string& content, const std::string& privateKey,
                                std::string& signature);
  static bool generateSignatureV2(const std::string& content, const std::string& privateKey,
                                  std::string& signature);
  static bool verifySignature(const std::string& content, const std::string& signature,
                              const std::string& publicKey);
  // Throws the crypto layer's exception for a key text that cannot be read.
  static bool verifySignatureV2(const std::string& content, const std::string& signature,
                                const std::string& publicKey);
};

}  // namespace Nelvor::Util
