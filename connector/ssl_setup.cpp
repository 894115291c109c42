#include "connector/ssl_setup.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/VerificationErrorArgs.h>

#include <map>
#include <mutex>

namespace Harbex {

namespace {

std::mutex passphraseMutex;
std::string& passphraseSetting() {  // guarded by passphraseMutex
  static std::string passphrase = kDefaultClientKeyPassphrase;
  return passphrase;
}

Poco::Net::Context::Usage usageFor(const std::string& usage) {
  static const std::map<std::string, Poco::Net::Context::Usage> kUsages = {
      {"CLIENT_USE", Poco::Net::Context::CLIENT_USE},
      {"TLSV1_1_CLIENT_USE", Poco::Net::Context::TLSV1_1_CLIENT_USE},
      {"TLSV1_2_CLIENT_USE", Poco::Net::Context::TLSV1_2_CLIENT_USE},
      {"TLSV1_3_CLIENT_USE", Poco::Net::Context::TLSV1_3_CLIENT_USE},
  };
  auto it = kUsages.find(usage);
  return it != kUsages.end() ? it->second : Poco::Net::Context::TLSV1_CLIENT_USE;
}

}  // namespace

void setClientKeyPassphrase(const std::string& passphrase) {
  std::lock_guard lock(passphraseMutex);
  passphraseSetting() = passphrase;
}

std::string clientKeyPassphrase() {
  std::lock_guard lock(passphraseMutex);
  return passphraseSetting();
}

HXConnectorCertificateHandler::HXConnectorCertificateHandler()
    : Poco::Net::InvalidCertificateHandler(false) {}
HXConnectorCertificateHandler::~HXConnectorCertificateHandler() = default;

void HXConnectorCertificateHandler::onInvalidCertificate(
    const void*, Poco::Net::VerificationErrorArgs& errorCert) {
  errorCert.setIgnoreError(false);
}

HXConnectorClientPrivateKeyResponseHandler::HXConnectorClientPrivateKeyResponseHandler()
    : Poco::Net::PrivateKeyPassphraseHandler(false) {}
HXConnectorClientPrivateKeyResponseHandler::~HXConnectorClientPrivateKeyResponseHandler() = default;

void HXConnectorClientPrivateKeyResponseHandler::onPrivateKeyRequested(const void*,
                                                                       std::string& privateKey) {
  privateKey = clientKeyPassphrase();
}

void initializeSSL(const std::string& usage, const std::string& verification) {
  Poco::SharedPtr<Poco::Net::PrivateKeyPassphraseHandler> keyHandler =
      new HXConnectorClientPrivateKeyResponseHandler;
  Poco::SharedPtr<Poco::Net::InvalidCertificateHandler> certHandler =
      new HXConnectorCertificateHandler;
  const auto mode = verification == "VERIFY_NONE" ? Poco::Net::Context::VERIFY_NONE
                                                  : Poco::Net::Context::VERIFY_STRICT;
  Poco::Net::Context::Ptr context =
      new Poco::Net::Context(usageFor(usage), "", kClientCertificateFile, kClientCaFile, mode,
                             kClientVerificationDepth, false, kClientCipherList);
  Poco::Net::SSLManager::instance().initializeClient(keyHandler, certHandler, context);
}

}  // namespace Harbex
