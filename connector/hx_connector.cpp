#include "connector/hx_connector.h"

#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/Net/FTPStreamFactory.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/HTTPStreamFactory.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/NumberParser.h>
#include <Poco/Stopwatch.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <memory>
#include <sstream>

#include "connector/reply_headers.h"
#include "connector/uri_encoding.h"

namespace Harbex {

namespace {

void registerStreamFactoriesOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    Poco::Net::HTTPStreamFactory::registerFactory();
    Poco::Net::FTPStreamFactory::registerFactory();
  });
}

}  // namespace

std::string elapsedSeconds(const Poco::Stopwatch& watch) {
  Poco::Timestamp::TimeDiff micros = watch.elapsed();
  if (micros == 0) micros = 1;
  std::ostringstream out;
  out << static_cast<float>(static_cast<double>(micros) / 1000000.0);
  return out.str();
}

HXConnector::HXConnector(ConnectorConfig config)
    : configMaps(std::move(config.configMaps)), clientName(std::move(config.clientName)) {
  if (config.registerStreamFactories) registerStreamFactoriesOnce();
  if (!config.cookies.empty()) {
    cookies = std::move(config.cookies);
    loggedIn = true;
  }
}

HXConnector::HXConnector(const HXConnector& other)
    : loggedIn(other.loggedIn),
      configMaps(other.configMaps),
      cookies(other.cookies),
      fixedUrlSet(other.fixedUrlSet),
      fixedUrl(other.fixedUrl),
      loginFailed(other.loginFailed),
      clientName(other.clientName),
      twoFactorRequired(other.twoFactorRequired),
      twoFactorMessage(other.twoFactorMessage),
      deviceAuthRequired(other.deviceAuthRequired),
      authCodeTimedOut(other.authCodeTimedOut),
      authCodeInvalid(other.authCodeInvalid),
      adminApprovalRequired(other.adminApprovalRequired),
      remoteClientStatus(other.remoteClientStatus),
      remoteClientStatusMessage(other.remoteClientStatusMessage),
      timeoutCap(other.timeoutCap) {}

HXConnector& HXConnector::operator=(const HXConnector& other) {
  if (this == &other) return *this;
  loggedIn = other.loggedIn;
  configMaps = other.configMaps;
  cookies = other.cookies;
  fixedUrlSet = other.fixedUrlSet;
  fixedUrl = other.fixedUrl;
  loginFailed = other.loginFailed;
  clientName = other.clientName;
  twoFactorRequired = other.twoFactorRequired;
  twoFactorMessage = other.twoFactorMessage;
  deviceAuthRequired = other.deviceAuthRequired;
  authCodeTimedOut = other.authCodeTimedOut;
  authCodeInvalid = other.authCodeInvalid;
  adminApprovalRequired = other.adminApprovalRequired;
  remoteClientStatus = other.remoteClientStatus;
  remoteClientStatusMessage = other.remoteClientStatusMessage;
  timeoutCap = other.timeoutCap;
  return *this;
}

HXConnector::~HXConnector() { logger().trace("Harbex::HXConnector::~HXConnector"); }

void HXConnector::reset() {
  loggedIn = false;
  configMaps.clear();
  cookies.clear();
  fixedUrlSet = false;
  fixedUrl.clear();
  loginFailed = false;
  twoFactorRequired = false;
  deviceAuthRequired = false;
  authCodeTimedOut = false;
  authCodeInvalid = false;
  adminApprovalRequired = false;
}

std::string HXConnector::takeLastErrorMessage() { return std::exchange(lastErrorMessage, {}); }
void HXConnector::setLastErrorMessage(const std::string& message) { lastErrorMessage = message; }
std::string HXConnector::takeLastExceptionName() { return std::exchange(lastExceptionName, {}); }

Poco::Logger& HXConnector::logger() const { return Poco::Logger::get("root"); }

const ConfigMap* HXConnector::configMap0() const {
  if (configMaps.empty() || !configMaps.front()) return nullptr;
  return configMaps.front().get();
}

bool HXConnector::hasConfigKey(const std::string& key) const {
  const ConfigMap* map = configMap0();
  return map != nullptr && map->find(key) != map->end();
}

std::string HXConnector::configValue(const std::string& key) const {
  const ConfigMap* map = configMap0();
  if (map == nullptr) return {};
  auto it = map->find(key);
  return it != map->end() ? it->second : std::string();
}

std::string HXConnector::getServerURL() const {
  return fixedUrlSet ? fixedUrl : configValue("url");
}

void HXConnector::prepareRequest(Poco::Net::HTTPRequest& request, const std::string& method,
                                 const std::string& pathAndQuery, bool lineEndInDeviceInfo) const {
  request.setMethod(method);
  request.set("User-Agent", clientName);
  std::string device = clientName + "(" + Poco::Environment::nodeName() + ")";
  if (lineEndInDeviceInfo) device += "\n";
  request.set("Device-Info", uriEncode(device));
  request.setURI(pathAndQuery);
  setSessionCookies(request, cookies);
}

void HXConnector::prepareGetRequest(Poco::Net::HTTPRequest& request,
                                    const std::string& pathAndQuery) const {
  prepareRequest(request, Poco::Net::HTTPRequest::HTTP_GET, pathAndQuery, false);
}

void HXConnector::preparePostRequest(Poco::Net::HTTPRequest& request,
                                     const std::string& path) const {
  prepareRequest(request, Poco::Net::HTTPRequest::HTTP_POST, path, true);
}

bool HXConnector::addRequestHeaders(Poco::Net::HTTPRequest& request) const {
  if (!loggedIn) return false;
  prepareRequest(request, request.getMethod(), request.getURI(), false);
  return true;
}

bool HXConnector::runRequest(const RequestSpec& spec) {
  Poco::Logger& log = logger();
  const std::string logName = kConnectorLogName + spec.member;
  Poco::Stopwatch watch;
  if (spec.timed) watch.start();

  if (configMap0() == nullptr) {
    // Without configuration map 0 there is no server, proxy or identity to send: refuse.
    log.error(logName + " : No configuration data loaded. Request cannot be sent");
    if (spec.outMessage != nullptr) *spec.outMessage = "Failed: No configuration data loaded";
    return false;
  }

  // A caught library exception: the member's own texts, else the pattern's.
  auto onLibraryException = [&](const Poco::Exception& e) {
    if (spec.onException) {
      spec.onException(std::current_exception());
    } else {
      log.error(logName + spec.exceptionSeparator + e.displayText());
      if (spec.outMessage != nullptr) *spec.outMessage = "Failed: " + e.displayText();
    }
  };

  std::unique_ptr<Poco::Net::HTTPClientSession> session;
  bool result = false;
  try {
    const Poco::URI uri(spec.url ? *spec.url : getServerURL());
    if (uri.getScheme() == "https") {
      session = std::make_unique<Poco::Net::HTTPSClientSession>(uri.getHost(), uri.getPort());
    } else {
      session = std::make_unique<Poco::Net::HTTPClientSession>(uri.getHost(), uri.getPort());
    }
    if (hasConfigKey("httpproxyhost") && hasConfigKey("httpproxyport")) {
      int port = 0;
      if (!Poco::NumberParser::tryParse(configValue("httpproxyport"), port)) port = 0;
      Poco::Net::HTTPClientSession::ProxyConfig proxy;
      proxy.host = configValue("httpproxyhost");
      proxy.port = static_cast<Poco::UInt16>(port);
      // Without both credentials the proxy gets no Proxy-Authorization header at all.
      proxy.authMethod = Poco::Net::HTTPClientSession::PROXY_AUTH_NONE;
      if (hasConfigKey("httpproxyuser") && hasConfigKey("httpproxypassword") &&
          !configValue("httpproxyuser").empty() && !configValue("httpproxypassword").empty()) {
        proxy.username = configValue("httpproxyuser");
        proxy.password = configValue("httpproxypassword");
        proxy.authMethod = Poco::Net::HTTPClientSession::PROXY_AUTH_HTTP_BASIC;
      }
      session->setProxyConfig(proxy);
    }
    if (spec.keepAlive) session->setKeepAlive(true);
  } catch (const Poco::Exception& e) {
    // A URL the session cannot be made for fails like a connection that cannot be opened.
    onLibraryException(e);
    return false;
  }

  if (spec.clearLastError) takeLastErrorMessage();

  if (spec.requireLogin && !loggedIn) {
    log.error(spec.notAuthenticatedLog);
    if (spec.outMessage != nullptr) *spec.outMessage = spec.notAuthenticatedOut;
    return false;
  }

  try {
    Poco::Net::HTTPRequest request(spec.method, spec.path, spec.version);
    if (spec.method == Poco::Net::HTTPRequest::HTTP_POST) {
      preparePostRequest(request, spec.path);
    } else {
      prepareRequest(request, spec.method, spec.path, false);
    }
    if (!spec.sendCookies) request.erase(Poco::Net::HTTPRequest::COOKIE);
    if (spec.prepare) spec.prepare(request);
    Poco::Timespan timeout =
        spec.timeoutSeconds > 0 ? Poco::Timespan(spec.timeoutSeconds, 0) : session->getTimeout();
    if (timeoutCap &&
        std::chrono::microseconds(*timeoutCap).count() < timeout.totalMicroseconds()) {
      timeout = Poco::Timespan(std::chrono::microseconds(*timeoutCap).count());
    }
    session->setTimeout(timeout);
    if (spec.traceBeforeSend) log.trace(*spec.traceBeforeSend);

    if (spec.writeBody) {
      if (!spec.writeBody(session->sendRequest(request), *session)) return false;
    } else if (spec.method == Poco::Net::HTTPRequest::HTTP_POST) {
      const std::string body = formBody(spec.form, spec.encodeForm);
      if (!spec.bodyLog) {
        log.trace(getServerURL() + spec.path + " " + body);
      } else if (!spec.bodyLog->empty()) {
        log.trace(*spec.bodyLog);
      }
      request.setContentLength(static_cast<std::streamsize>(body.size()));
      request.setContentType("application/x-www-form-urlencoded");
      session->sendRequest(request) << body;
    } else {
      session->sendRequest(request);
    }

    Poco::Net::HTTPResponse response;
    std::istream& in = session->receiveResponse(response);
    if (spec.logStatus) {
      log.trace(std::to_string(static_cast<int>(response.getStatus())) + " " +
                response.getReason());
    }
    if (spec.onStatus) {
      if (auto early = spec.onStatus(response)) return *early;
    }
    if (spec.readBody) {
      result = spec.readBody(in, response, *session);
    } else {
      HXXmlHandler handler(spec.recordTag);
      parseReply(in, handler);
      result = spec.onRecords ? spec.onRecords(handler) : true;
    }
  } catch (const Poco::Exception& e) {
    onLibraryException(e);
    result = false;
  } catch (...) {
    if (!spec.catchAll) throw;
    result = false;
    if (spec.onException) {
      spec.onException(std::current_exception());
    } else {
      log.error(logName + " : Unknown Exception");
      if (spec.outMessage != nullptr) *spec.outMessage = "Failed: Unknown Exception";
    }
  }

  session.reset();
  if (spec.timed) {
    log.information(logName + " : Elapsed time = " + elapsedSeconds(watch) + " secs");
  }
  return result;
}

std::string HXConnector::formBody(const std::vector<std::pair<std::string, std::string>>& form,
                                  bool encode) {
  std::string body;
  for (const auto& [name, value] : form) {
    if (!body.empty()) body += "&";
    body += name + "=" + (encode ? uriEncode(value) : value);
  }
  return body;
}

std::string recordField(const Record& record, const char* name) {
  auto it = record.find(name);
  return it != record.end() ? it->second : std::string();
}

bool commandRecordResult(const HXXmlHandler& handler, const std::string& logName,
                         const std::string& failureWords, const std::string& successText,
                         const std::string& countPrefix, std::string& message) {
  Poco::Logger& log = Poco::Logger::get("root");
  const RecordList records = handler.getRecordList();
  if (records.size() != 1) {
    log.error(countPrefix + "Unexpected XML response. More than the expected records received!");
    handler.dumpData(&log);
    return false;
  }
  const Record& record = *records.front();
  auto field = [&record](const char* name) { return recordField(record, name); };
  if (field("result") == "1") {
    if (!successText.empty()) log.trace(successText);
    return true;
  }
  log.error(logName + failureWords + " result=" + field("result") +
            " message: " + field("message"));
  message = field("message");
  return false;
}

}  // namespace Harbex
