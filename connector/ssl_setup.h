// connector/ssl_setup.h: the process-wide TLS client set-up of the API client.
//
// HTTPS requests of the connector open their sessions with host and port only, so they use the
// client context, certificate handler and pass-phrase handler that initializeSSL installs in the
// TLS library's manager. The host calls it once, on its start-up thread, before its first HTTPS
// request; connectors made before or after share it.
#pragma once

#include <Poco/Net/InvalidCertificateHandler.h>
#include <Poco/Net/PrivateKeyPassphraseHandler.h>

#include <string>

namespace Harbex {

// The client certificate and the CA file, relative to the working directory.
inline constexpr char kClientCertificateFile[] = "clientcert.pem";
inline constexpr char kClientCaFile[] = "clientca.pem";
inline constexpr char kClientCipherList[] = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH";
inline constexpr int kClientVerificationDepth = 9;
// The private-key pass phrase when the host sets none.
inline constexpr char kDefaultClientKeyPassphrase[] = "quimpa";

// Installs the client set-up. Usage by exact text: "CLIENT_USE", "TLSV1_1_CLIENT_USE",
// "TLSV1_2_CLIENT_USE", "TLSV1_3_CLIENT_USE"; any other text requires TLS 1.0. Verification
// "VERIFY_NONE" checks nothing; any other text verifies strictly against kClientCaFile, host
// name included. The context's exceptions (a missing or unreadable file) reach the caller, and
// nothing is installed then.
void initializeSSL(const std::string& usage, const std::string& verification);

// The pass phrase the key handler answers with (kDefaultClientKeyPassphrase until set). Never
// logged. Safe from any thread.
void setClientKeyPassphrase(const std::string& passphrase);
std::string clientKeyPassphrase();

// Refuses every certificate that failed verification: the handshake fails.
class HXConnectorCertificateHandler : public Poco::Net::InvalidCertificateHandler {
 public:
  HXConnectorCertificateHandler();
  ~HXConnectorCertificateHandler() override;
  void onInvalidCertificate(const void* sender,
                            Poco::Net::VerificationErrorArgs& errorCert) override;
};

// Answers with clientKeyPassphrase().
class HXConnectorClientPrivateKeyResponseHandler : public Poco::Net::PrivateKeyPassphraseHandler {
 public:
  HXConnectorClientPrivateKeyResponseHandler();
  ~HXConnectorClientPrivateKeyResponseHandler() override;
  void onPrivateKeyRequested(const void* sender, std::string& privateKey) override;
};

}  // namespace Harbex
