/*
 * Exercises signing and verification with a real key pair: altered, shortened and lengthened
 * signatures, odd-length text, and keys that can't be read. The tests share one pair, which is
 * made once and never changed. The last test also changes the pass phrase setting, which the whole
 * process shares, and must put it back.
 */
#include "platform/util/signature_verifier.h"

#include <gtest/gtest.h>

#include "platform/data/variant.h"
#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"

namespace Nelvor::Util {
namespace {

class SignatureVerifierEdgeTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, since generating a 2048-bit key is slow; the members
  // are static for that reason.
  static void SetUpTestSuite() { SignatureVerifier::generateKeyPairV2(publicKey, privateKey); }
  static std::string publicKey;
  static std::string privateKey;
};
std::string SignatureVerifierEdgeTest::publicKey;
std::string SignatureVerifierEdgeTest::privateKey;

TEST_F(SignatureVerifierEdgeTest, OneChangedDigitOrAWrongLengthFails) {
  std::string signature;
  ASSERT_TRUE(SignatureVerifier::generateSignatureV2("content", privateKey, signature));
  ASSERT_TRUE(SignatureVerifier::verifySignatureV2("content", signature, publicKey));
  std::string changed = signature;
  // Picks a digit that differs from the present one, so the text surely changes. Index 100 exists:
  // a 2048-bit key gives 256 bytes, or 512 digits.
  changed[100] = changed[100] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(SignatureVerifier::verifySignatureV2("content", changed, publicKey));
  EXPECT_FALSE(SignatureVerifier::verifySignatureV2("content", signature + "00", publicKey));
  EXPECT_FALSE(SignatureVerifier::verifySignatureV2("content", signature.substr(2), publicKey));
  EXPECT_FALSE(SignatureVerifier::verifySignatureV2("content", "", publicKey));
  // A digit that is no hexadecimal digit counts as 0.
  if (signature[0] == '0') {
    // The key is new on each run, so this part runs only when the signature happens to begin with
    // 0; "z" then decodes to the same bytes.
    std::string other = signature;
    other[0] = 'z';
    EXPECT_TRUE(SignatureVerifier::verifySignatureV2("content", other, publicKey));
  }
}

TEST_F(SignatureVerifierEdgeTest, AnOddLengthTextDecodesWithALeadingZero) {
  // Find a content whose signature begins with "0" (one in sixteen do).
  for (int i = 0; i < 400; ++i) {
    // The same content and key give the same signature each time, so the content has to vary to
    // get another first digit.
    const std::string content = "content " + std::to_string(i);
    std::string signature;
    SignatureVerifier::generateSignatureV2(content, privateKey, signature);
    if (signature[0] != '0') continue;
    // Without its first digit the text has 511 digits, and verification puts the 0 back.
    EXPECT_TRUE(SignatureVerifier::verifySignatureV2(content, signature.substr(1), publicKey));
    return;
  }
  FAIL() << "no signature began with 0";
}

TEST_F(SignatureVerifierEdgeTest, FirstVersionMakesAndAcceptsNothing) {
  std::string pub = "kept public", priv = "kept private", signature = "kept";
  EXPECT_TRUE(SignatureVerifier::generateKeyPair(pub, priv));
  EXPECT_EQ(pub, "kept public");
  EXPECT_EQ(priv, "kept private");
  EXPECT_TRUE(SignatureVerifier::generateSignature("content", privateKey, signature));
  EXPECT_EQ(signature, "kept");
  EXPECT_FALSE(SignatureVerifier::verifySignature("", "", ""));
  EXPECT_FALSE(SignatureVerifier::verifySignature("content", "kept", publicKey));
}

TEST_F(SignatureVerifierEdgeTest, KeysThatCannotBeReadThrow) {
  std::string signature;
  EXPECT_ANY_THROW(SignatureVerifier::generateSignatureV2("content", "not a key", signature));
  EXPECT_ANY_THROW(SignatureVerifier::verifySignatureV2("content", "00", "not a key"));
  // A private key is no public key.
  EXPECT_ANY_THROW(SignatureVerifier::verifySignatureV2("content", "00", privateKey));
  // The private key is saved under the pass phrase of the setting; another phrase cannot read it.
  Nelvor::Settings()->getConfigEx()->setValue("SignaturePassPhrase",
                                              Data::VariantField(std::string("another")));
  EXPECT_EQ(SignatureVerifier::passPhrase(), "another");
  EXPECT_ANY_THROW(SignatureVerifier::generateSignatureV2("content", privateKey, signature));
  // privateKey was saved under the default phrase, so it can be read again only after this. The
  // checks above are EXPECT, which don't leave the test on failure, so the setting is restored
  // even then.
  Nelvor::Settings()->getConfigEx()->setValue(
      "SignaturePassPhrase",
      Data::VariantField(std::string(SignatureVerifier::kDefaultPassPhrase)));
  EXPECT_TRUE(SignatureVerifier::generateSignatureV2("content", privateKey, signature));
}

}  // namespace
}  // namespace Nelvor::Util
