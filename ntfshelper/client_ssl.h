// ntfshelper/client_ssl.h: the process's client side of TLS, set up once before the HTTP server
// starts: the change push's HTTPS connections verify the server against "clientca.pem" and the
// platform's trusted roots and present "clientcert.pem" (both in the current folder, which is the
// program folder).
#pragma once

#include <Poco/Net/InvalidCertificateHandler.h>
#include <Poco/Net/PrivateKeyPassphraseHandler.h>

#include <string>

// Leaves a failed verification in force, so the handshake ends.
class NelvorCertificateHandler : public Poco::Net::InvalidCertificateHandler {
 public:
  NelvorCertificateHandler();
  ~NelvorCertificateHandler() override;
  void onInvalidCertificate(const void* sender,
                            Poco::Net::VerificationErrorArgs& errorCert) override;
};

// Answers the pass phrase of a private key with settings.clientkeypassphrase.
class NelvorClientPrivateKeyResponseHandler : public Poco::Net::PrivateKeyPassphraseHandler {
 public:
  explicit NelvorClientPrivateKeyResponseHandler(std::string passphrase);
  ~NelvorClientPrivateKeyResponseHandler() override;
  void onPrivateKeyRequested(const void* sender, std::string& privateKey) override;

 private:
  std::string passphrase_;
};

// Installs the two handlers and the client context as the process's default client side.
// Throws the TLS library's exception when a file cannot be loaded.
void initializeClientSSL(const std::string& clientKeyPassphrase);
