#include "connector/ssl_setup.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/VerificationErrorArgs.h>
#include <Poco/Net/X509Certificate.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "connector/hx_connector.h"
#include "connector/testing/api_test_server.h"
#include "connector/testing/client_tls.h"
#include "connector/testing/log_capture.h"
#include "pkg/testenv/certs.h"

namespace Harbex {
namespace {

using testing::ApiTestServer;
using testing::ClientTls;
using testing::WorkingDirectory;

bool statusFrom(const std::string& url) {
  auto map = std::make_shared<ConfigMap>(ConfigMap{{"url", url}});
  HXConnector connector(ConnectorConfig{.configMaps = {map}, .clientName = "HxWatchdog"});
  RecordList records;
  return connector.getServerStatus(records, false);
}

class SslSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = ClientTls::Make(dir_.path());
    ASSERT_TRUE(made) << made.error();
    tls_ = *made;
    here_ = std::make_unique<WorkingDirectory>(dir_.path());
  }
  void TearDown() override { here_.reset(); }

  bool statusOverTls(const hx::testenv::CertFiles& serverCert) {
    ApiTestServer server({.tls = ClientTls::files(serverCert)});
    EXPECT_TRUE(server.running());
    server.reply("/core/getsystemstatus", {.body = testing::StatusReply({"NELVOR_CLOUD"})});
    return statusFrom(server.url());
  }

  hx::testenv::TestFolder dir_{"ssl"};
  ClientTls tls_;
  std::unique_ptr<WorkingDirectory> here_;
};

TEST_F(SslSetupTest, StrictVerificationAcceptsOnlyTheCaSignedServer) {
  const struct {
    std::string name;
    const hx::testenv::CertFiles* cert;
    bool want;
  } kCases[] = {
      {"CA-signed", &tls_.certs.server, true},
      {"self-signed", &tls_.certs.self_signed, false},
      {"other CA", &tls_.certs.other_signed, false},
      {"wrong host", &tls_.certs.wrong_host, false},
      {"expired", &tls_.certs.expired, false},
  };
  for (const char* verification : {"VERIFY_STRICT", ""}) {
    initializeSSL("CLIENT_USE", verification);
    for (const auto& c : kCases) {
      testing::LogCapture log;
      EXPECT_EQ(statusOverTls(*c.cert), c.want) << c.name << " " << verification;
      if (!c.want) {
        EXPECT_TRUE(log.contains("Harbex::HXConnector::getServerStatus : Caught Exception "))
            << c.name;
      }
    }
  }
}

TEST_F(SslSetupTest, VerifyNoneAcceptsASelfSignedServer) {
  initializeSSL("CLIENT_USE", "VERIFY_NONE");
  EXPECT_TRUE(statusOverTls(tls_.certs.self_signed));
}

TEST_F(SslSetupTest, UsageTable) {
  const struct {
    std::string text;
    Poco::Net::Context::Usage want;
  } kCases[] = {
      {"CLIENT_USE", Poco::Net::Context::CLIENT_USE},
      {"TLSV1_1_CLIENT_USE", Poco::Net::Context::TLSV1_1_CLIENT_USE},
      {"TLSV1_2_CLIENT_USE", Poco::Net::Context::TLSV1_2_CLIENT_USE},
      {"TLSV1_3_CLIENT_USE", Poco::Net::Context::TLSV1_3_CLIENT_USE},
      {"client_use", Poco::Net::Context::TLSV1_CLIENT_USE},
      {"", Poco::Net::Context::TLSV1_CLIENT_USE},
  };
  for (const auto& c : kCases) {
    initializeSSL(c.text, "VERIFY_STRICT");
    auto context = Poco::Net::SSLManager::instance().defaultClientContext();
    EXPECT_EQ(context->usage(), c.want) << c.text;
    EXPECT_EQ(context->verificationMode(), Poco::Net::Context::VERIFY_STRICT);
  }
  initializeSSL("CLIENT_USE", "VERIFY_NONE");
  EXPECT_EQ(Poco::Net::SSLManager::instance().defaultClientContext()->verificationMode(),
            Poco::Net::Context::VERIFY_NONE);
}

TEST_F(SslSetupTest, Tls12ClientRefusesAServerPinnedToTls11) {
  const auto cert = tls_.certs.server;
  ApiTestServer pinned({.setupTls = [cert](void* raw) {
    auto* ctx = static_cast<SSL_CTX*>(raw);
    SSL_CTX_set_security_level(ctx, 0);
    return SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION) == 1 &&
           SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION) == 1 &&
           SSL_CTX_use_certificate_chain_file(ctx, cert.cert.c_str()) == 1 &&
           SSL_CTX_use_PrivateKey_file(ctx, cert.key.c_str(), SSL_FILETYPE_PEM) == 1;
  }});
  ASSERT_TRUE(pinned.running());
  pinned.reply("/core/getsystemstatus", {.body = testing::StatusReply({"NELVOR_CLOUD"})});
  initializeSSL("TLSV1_2_CLIENT_USE", "VERIFY_STRICT");
  EXPECT_FALSE(statusFrom(pinned.url()));
  EXPECT_TRUE(pinned.requests().empty());
}

TEST_F(SslSetupTest, MissingFilesThrowAndInstallNothing) {
  initializeSSL("CLIENT_USE", "VERIFY_STRICT");
  auto before = Poco::Net::SSLManager::instance().defaultClientContext();
  for (const char* file : {kClientCertificateFile, kClientCaFile}) {
    const std::string saved = std::string(file) + ".saved";
    std::filesystem::rename(file, saved);
    EXPECT_THROW(initializeSSL("CLIENT_USE", "VERIFY_STRICT"), Poco::Exception) << file;
    std::filesystem::rename(saved, file);
  }
  EXPECT_EQ(Poco::Net::SSLManager::instance().defaultClientContext().get(), before.get());
}

TEST(SslHandlersTest, PassphraseIsASettingAndCertificatesAreRefused) {
  HXConnectorClientPrivateKeyResponseHandler keys;
  std::string phrase;
  keys.onPrivateKeyRequested(nullptr, phrase);
  EXPECT_EQ(phrase, "quimpa");
  setClientKeyPassphrase("s3cret");
  keys.onPrivateKeyRequested(nullptr, phrase);
  EXPECT_EQ(phrase, "s3cret");
  setClientKeyPassphrase(kDefaultClientKeyPassphrase);
}

TEST_F(SslSetupTest, CertificateHandlerRefuses) {
  HXConnectorCertificateHandler handler;
  Poco::Net::X509Certificate cert(tls_.certs.self_signed.cert);
  initializeSSL("CLIENT_USE", "VERIFY_STRICT");
  Poco::Net::VerificationErrorArgs args(Poco::Net::SSLManager::instance().defaultClientContext(),
                                        cert, 0, 18, "self-signed certificate");
  args.setIgnoreError(true);
  handler.onInvalidCertificate(nullptr, args);
  EXPECT_FALSE(args.getIgnoreError());
}

}  // namespace
}  // namespace Harbex
