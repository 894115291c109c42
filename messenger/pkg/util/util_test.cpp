#include "messenger/pkg/util/util.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "pkg/errors/testing.h"
#ifdef _WIN32
#include "os/file_security.h"
#include "os/testing/platform.h"
#endif

namespace hx::messenger::util {
namespace {

namespace fs = std::filesystem;

const std::string kToken(64, 'a');

CertificateOptions Opts(std::string org, std::string host, std::string output = "") {
  CertificateOptions o;
  o.organization = std::move(org);
  o.host = std::move(host);
  o.output = std::move(output);
  return o;
}

TEST(TokenTest, PrintsABearerLineOfFreshHex) {
  std::ostringstream out1, out2, err;
  ASSERT_EQ(RunToken(out1, err), 0);
  ASSERT_EQ(RunToken(out2, err), 0);
  EXPECT_TRUE(std::regex_match(out1.str(), std::regex("Bearer [0-9a-f]{64}\n")));
  EXPECT_EQ(out1.str().size(), 72u);  // 71 characters and the line end
  EXPECT_NE(out1.str(), out2.str());
}

TEST(ValidateTokenTest, Cases) {
  const struct {
    std::string received, configured, want;  // want empty: passes
  } kCases[] = {
      {kToken, kToken, ""},
      {"Bearer " + kToken, kToken, "invalid token"},
      {kToken, "", "invalid token"},
      {"short", kToken, "invalid token format"},
      {kToken, "short-configured-token", "invalid token"},
      {std::string(64, 'b'), kToken, "invalid token"},
      {kToken + "x", kToken, "invalid token"},
  };
  for (const auto& c : kCases) {
    auto r = ValidateToken(c.received, c.configured);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.received;
    } else {
      EXPECT_THAT(r, hx::testing::ErrorText(c.want)) << c.received;
    }
  }
}

TEST(ValidateIPTest, OnlyExactTrueEntriesPass) {
  std::map<std::string, bool> list{{"127.0.0.1", true}, {"10.0.0.1", false}};
  EXPECT_TRUE(ValidateIP("127.0.0.1", list).has_value());
  EXPECT_THAT(ValidateIP("10.0.0.1", list), hx::testing::ErrorText("IP address not allowed"));
  EXPECT_THAT(ValidateIP("::1", list), hx::testing::ErrorText("IP address not allowed"));
  EXPECT_FALSE(ValidateIP("127.0.0.1", {}).has_value());
}

TEST(LenientParseTest, IntegersAndBooleans) {
  EXPECT_EQ(ParseIntLenient("525600"), 525600);
  EXPECT_EQ(ParseIntLenient("0x10"), 16);
  EXPECT_EQ(ParseIntLenient("0o17"), 15);
  EXPECT_EQ(ParseIntLenient("017"), 15);
  EXPECT_EQ(ParseIntLenient("0b101"), 5);
  EXPECT_EQ(ParseIntLenient("-5"), -5);
  EXPECT_EQ(ParseIntLenient("1_000"), 1000);
  EXPECT_EQ(ParseIntLenient("ten"), 0);
  EXPECT_EQ(ParseIntLenient(""), 0);
  EXPECT_TRUE(ParseBoolLenient("t"));
  EXPECT_TRUE(ParseBoolLenient("True"));
  EXPECT_FALSE(ParseBoolLenient("yes"));
  EXPECT_FALSE(ParseBoolLenient("0"));
}

class CertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("hx-cert-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    old_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  static X509* ReadCert(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return nullptr;
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return x;
  }
  fs::path dir_, old_;
};

TEST_F(CertificateTest, WritesCertAndKeyUnderThePrefix) {
  CertificateOptions o;
  o.organization = "Example";
  o.host = "server1,10.0.0.1";
  o.output = "certs/";
  std::ostringstream log;
  HX_ASSERT_OK(GenerateCertificates(o, log));
  EXPECT_NE(log.str().find("wrote cert.pem"), std::string::npos);
  EXPECT_NE(log.str().find("wrote key.pem"), std::string::npos);
  X509* cert = ReadCert("certs/cert.pem");
  ASSERT_NE(cert, nullptr);
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  int dns = 0, ip = 0;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    auto* n = sk_GENERAL_NAME_value(names, i);
    dns += n->type == GEN_DNS;
    ip += n->type == GEN_IPADD;
  }
  EXPECT_EQ(dns, 1);
  EXPECT_EQ(ip, 1);
  GENERAL_NAMES_free(names);
  EXPECT_EQ(X509_get_key_usage(cert) & (KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT),
            KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT);
  EXPECT_EQ(X509_check_ca(cert), 0);
  X509_free(cert);
  std::ifstream key("certs/key.pem");
  std::string first;
  std::getline(key, first);
  EXPECT_EQ(first, "-----BEGIN PRIVATE KEY-----");
}

// The private key is its owner's alone: mode 0600, and on Windows, which keeps no mode bits, an
// access list of the owner's one entry that takes nothing from the folder.
TEST_F(CertificateTest, KeyIsItsOwnersAlone) {
  std::ostringstream log;
  HX_ASSERT_OK(GenerateCertificates(Opts("Example", "server1", "certs/"), log));
#ifdef _WIN32
  HX_SKIP_UNDER_WINE("access lists are not stored");
  auto list = hx::os::DefaultFileSecurity().ReadAccessList("certs/key.pem");
  HX_ASSERT_OK(list);
  EXPECT_TRUE(list->bytes.starts_with("D:P(A;;FA;;;")) << list->bytes;
  EXPECT_EQ(std::count(list->bytes.begin(), list->bytes.end(), '('), 1) << list->bytes;
#else
  struct stat st {};
  ASSERT_EQ(::stat("certs/key.pem", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST_F(CertificateTest, OutputIsAPrefixNotAFolder) {
  CertificateOptions o = Opts("Example", "localhost", "certs");
  o.ecdsa_curve = "P256";
  std::ostringstream log;
  HX_ASSERT_OK(GenerateCertificates(o, log));
  EXPECT_TRUE(fs::exists("certscert.pem"));
  EXPECT_TRUE(fs::exists("certskey.pem"));
}

TEST_F(CertificateTest, KeyKindsAndCaUsage) {
  CertificateOptions o = Opts("Example", "h");
  o.ecdsa_curve = "P384";
  o.ed25519 = "true";  // the curve wins
  o.ca = "1";
  o.start_date = "Jan 1 15:04:05 2011";
  o.duration = "0";
  std::ostringstream log;
  HX_ASSERT_OK(GenerateCertificates(o, log));
  X509* cert = ReadCert("cert.pem");
  ASSERT_NE(cert, nullptr);
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_EC);
  EXPECT_GT(X509_check_ca(cert), 0);
  EXPECT_TRUE(X509_get_key_usage(cert) & KU_KEY_CERT_SIGN);
  EXPECT_FALSE(X509_get_key_usage(cert) & KU_KEY_ENCIPHERMENT);
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 0);
  X509_free(cert);

  o.ecdsa_curve.clear();
  HX_ASSERT_OK(GenerateCertificates(o, log));
  cert = ReadCert("cert.pem");
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(cert)), EVP_PKEY_ED25519);
  X509_free(cert);
}

TEST_F(CertificateTest, Failures) {
  std::ostringstream log;
  EXPECT_THAT(GenerateCertificates(Opts("E", ""), log),
              hx::testing::ErrorText("Missing required --host parameter"));
  CertificateOptions bad = Opts("E", "h");
  bad.ecdsa_curve = "P192";
  EXPECT_THAT(GenerateCertificates(bad, log),
              hx::testing::ErrorText("Unrecognized elliptic curve: \"P192\""));
  CertificateOptions date = Opts("E", "h");
  date.start_date = "2011-01-01";
  auto r = GenerateCertificates(date, log);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("Failed to parse creation date: ", 0), 0u);
}

}  // namespace
}  // namespace hx::messenger::util
