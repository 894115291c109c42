#include "ntfshelper/client_ssl.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/SSLManager.h>

NelvorCertificateHandler::NelvorCertificateHandler() : InvalidCertificateHandler(false) {}
NelvorCertificateHandler::~NelvorCertificateHandler() = default;

void NelvorCertificateHandler::onInvalidCertificate(const void*,
                                                    Poco::Net::VerificationErrorArgs& errorCert) {
  errorCert.setIgnoreError(false);
}

NelvorClientPrivateKeyResponseHandler::NelvorClientPrivateKeyResponseHandler(std::string passphrase)
    : PrivateKeyPassphraseHandler(false), passphrase_(std::move(passphrase)) {}
NelvorClientPrivateKeyResponseHandler::~NelvorClientPrivateKeyResponseHandler() = default;

void NelvorClientPrivateKeyResponseHandler::onPrivateKeyRequested(const void*,
                                                                  std::string& privateKey) {
  privateKey = passphrase_;
}

void initializeClientSSL(const std::string& clientKeyPassphrase) {
  Poco::Net::SSLManager::PrivateKeyPassphraseHandlerPtr passphrase(
      new NelvorClientPrivateKeyResponseHandler(clientKeyPassphrase));
  Poco::Net::SSLManager::InvalidCertificateHandlerPtr certificates(new NelvorCertificateHandler);
  Poco::Net::Context::Params params;
  params.certificateFile = "clientcert.pem";
  params.caLocation = "clientca.pem";
  // Strict: with the relaxed mode the TLS library skips the host-name check for a local host
  // and let an expired certificate through, and the change push goes to the server's own URL,
  // which is often a local one.
  params.verificationMode = Poco::Net::Context::VERIFY_STRICT;
  params.verificationDepth = 9;
  params.loadDefaultCAs = true;
  params.cipherList = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH";
  Poco::Net::Context::Ptr context(new Poco::Net::Context(Poco::Net::Context::CLIENT_USE, params));
  Poco::Net::SSLManager::instance().initializeClient(passphrase, certificates, context);
}
