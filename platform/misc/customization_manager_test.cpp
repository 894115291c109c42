/*
 * Writes customization files through a scratch directory and checks which of them a newly built
 * manager accepts. The suite makes one key pair; its tests sign the joined plain values with the
 * private half and hand the public half to the manager. Because the manager loads its file only
 * while it is constructed, every rewrite of a file is followed by a new manager. The last test
 * drives the signature functions directly, without files.
 */
#include "platform/misc/customization_manager.h"

#include <gtest/gtest.h>

#include "platform/misc/temp_dir_test_util.h"
#include "platform/util/signature_verifier.h"

namespace Nelvor::Misc {
namespace {

using Nelvor::testing::entry;
using Nelvor::testing::rowDocument;
using Nelvor::testing::ScratchDir;
using Util::SignatureVerifier;

class CustomizationTest : public ::testing::Test {
 protected:
  // Runs once for the suite, which is why both keys are static: making an RSA pair is slow.
  static void SetUpTestSuite() { SignatureVerifier::generateKeyPairV2(publicKey, privateKey); }
  static std::string sign(const std::string& data) {
    std::string signature;
    SignatureVerifier::generateSignatureV2(data, privateKey, signature);
    return signature;
  }
  static std::string publicKey;
  static std::string privateKey;
};
std::string CustomizationTest::publicKey;
std::string CustomizationTest::privateKey;

TEST_F(CustomizationTest, SignedFileIsAcceptedOnlyWithAValidSignature) {
  ScratchDir dir("customization_signed");
  std::string values = entry("CustomURL", "string", "http://a&amp;b") + entry("OEMTag", "string", "tag");
  std::string signature = sign("http://a&btag");
  dir.write("relcustomize.xml", rowDocument(values + entry("SignatureV2", "string", signature)));
  CustomizationManager accepted(publicKey);
  ASSERT_TRUE(accepted.customizationsEnabled());
  EXPECT_EQ(accepted.getCustomizationValue("CustomURL")->getString(), "http://a&b");
  // The ampersand is escaped again on output, and SignatureV2 is listed like an ordinary value.
  EXPECT_EQ(accepted.toUIXML(),
            "<CustomURL>http://a&amp;b</CustomURL><OEMTag>tag</OEMTag><SignatureV2>" + signature + "</SignatureV2>");

  dir.write("relcustomize.xml", rowDocument(values + entry("Extra", "string", "x") +
                                            entry("SignatureV2", "string", signature)));
  CustomizationManager tampered(publicKey);
  EXPECT_FALSE(tampered.customizationsEnabled());
  EXPECT_EQ(tampered.getCustomizationValue("CustomURL"), nullptr);
  EXPECT_EQ(tampered.toUIXML(), "");

  // The right signature under the name "Signature" does not count.
  dir.write("relcustomize.xml", rowDocument(values + entry("Signature", "string", signature)));
  EXPECT_FALSE(CustomizationManager(publicKey).customizationsEnabled());
  // the built-in key did not sign it
  dir.write("relcustomize.xml", rowDocument(values + entry("SignatureV2", "string", signature)));
  EXPECT_FALSE(CustomizationManager().customizationsEnabled());
}

TEST_F(CustomizationTest, UnsignedFileWinsWhenReadable) {
  ScratchDir dir("customization_unsigned");
  dir.write("swcustomize.xml", rowDocument(entry("OEMTag", "string", "sw")));
  dir.write("relcustomize.xml", rowDocument(entry("OEMTag", "string", "rel")));
  CustomizationManager manager(publicKey);
  ASSERT_TRUE(manager.customizationsEnabled());
  EXPECT_EQ(manager.getCustomizationValue("OEMTag")->getString(), "sw");
  // The cut-off XML cannot be parsed, so the manager falls back to relcustomize.xml.
  dir.write("swcustomize.xml", "<variantrow><rowentry>");
  EXPECT_FALSE(CustomizationManager(publicKey).customizationsEnabled());  // rel is unsigned
}

TEST(SignatureVerifierTest, VerifiesHexSignaturesInEitherCase) {
  std::string pub, priv, signature;
  SignatureVerifier::generateKeyPairV2(pub, priv);
  SignatureVerifier::generateSignatureV2("content", priv, signature);
  // 512 hex digits are 256 bytes, the length of a signature by a 2048-bit RSA key.
  EXPECT_EQ(signature.size(), 512u);
  EXPECT_TRUE(SignatureVerifier::verifySignatureV2("content", signature, pub));
  std::string upper = signature;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(SignatureVerifier::verifySignatureV2("content", upper, pub));
  EXPECT_FALSE(SignatureVerifier::verifySignatureV2("contenT", signature, pub));
  // A signature may also come without its leading zero digit; the keys are random, so this check
  // runs only when the first digit happens to be 0.
  if (signature[0] == '0') {
    EXPECT_TRUE(SignatureVerifier::verifySignatureV2("content", signature.substr(1), pub));
  }
  EXPECT_FALSE(SignatureVerifier::verifySignature("", "", ""));
}

}  // namespace
}  // namespace Nelvor::Misc
