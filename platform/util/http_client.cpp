#include "platform/util/http_client.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/String.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "pkg/compat/compat.h"
#include "platform/data/profile_manager.h"
#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"
#include "platform/system/user_manager.h"
#include "platform/util/bounded_read.h"

namespace Nelvor::Util {

namespace {

std::atomic<Poco::Timespan::TimeDiff> timeoutMicros{
    Poco::Timespan(HTTPClient::kTimeoutSeconds, 0).totalMicroseconds()};

std::string environment(const char* name) { return hx::compat::GetEnv(name).value_or(""); }

// The client TLS context: full chain verification against OpenSSL's default trust paths and
// host-name verification for every host, loopback included. OpenSSL reads SSL_CERT_FILE and
// SSL_CERT_DIR when the trust store is loaded, so a context is shared only while they stay the
// same.
Poco::Net::Context::Ptr tlsContext() {
  static std::mutex mutex;
  static Poco::Net::Context::Ptr context;
  static std::string madeFor;
  const std::string key = environment("SSL_CERT_FILE") + '\n' + environment("SSL_CERT_DIR");
  std::lock_guard lock(mutex);
  if (context.isNull() || key != madeFor) {
    context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", "",
                                     Poco::Net::Context::VERIFY_STRICT, 9, true,
                                     "HIGH:!aNULL:!eNULL:!MD5:!RC4");
    context->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
    madeFor = key;
  }
  return context;
}

const Data::ProfileManager* proxySource(const HTTPClient::Options& options) {
  if (options.profiles) return options.profiles;
  return Nelvor::UserManager()->getProfileManager();
}

}  // namespace

bool HTTPClient::usesTls(const Poco::URI& uri, bool forceTls) {
  return forceTls || Poco::icompare(uri.getScheme(), "https") == 0;
}

std::string HTTPClient::accountServiceURL() {
  try {
    return Nelvor::Settings()->getSetting("DSBaseURL").getString();
  } catch (...) {
    return Misc::Config::kDefaultDSBaseURL;
  }
}

std::string HTTPClient::encodeValue(const std::string& value) {
  // The URI encoder's own escapes plus these leave only the unreserved characters as they are.
  static const std::string kReserved = "#:?/\\$@!^&*()-;'><=+";
  std::string encoded;
  Poco::URI::encode(value, kReserved, encoded);
  return encoded;
}

std::string HTTPClient::requestTarget(const Poco::URI& uri) {
  std::string target = uri.getPathAndQuery();
  return target.empty() ? std::string("/") : target;
}

std::unique_ptr<Poco::Net::HTTPClientSession> HTTPClient::makeSession(const Poco::URI& uri,
                                                                      const Options& options) {
  if (uri.getHost().empty()) throw Poco::SyntaxException("No host in URL", uri.toString());
  std::unique_ptr<Poco::Net::HTTPClientSession> session;
  if (usesTls(uri, options.forceTls)) {
    session =
        std::make_unique<Poco::Net::HTTPSClientSession>(uri.getHost(), uri.getPort(), tlsContext());
  } else {
    session = std::make_unique<Poco::Net::HTTPClientSession>(uri.getHost(), uri.getPort());
  }
  session->setTimeout(timeout());
  if (const Data::ProfileManager* profiles = proxySource(options);
      profiles && profiles->getHTTPProxyEnabled()) {
    session->setProxy(profiles->getHTTPProxyHost(),
                      static_cast<Poco::UInt16>(profiles->getHTTPProxyPort()));
  }
  return session;
}

HTTPClient::Reply HTTPClient::send(const std::string& url, Poco::Net::HTTPRequest& request,
                                   const std::string& body, const Options& options) {
  const Poco::URI uri(url);
  auto session = makeSession(uri, options);
  request.setURI(requestTarget(uri));
  request.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
  if (!body.empty() || request.getMethod() == Poco::Net::HTTPRequest::HTTP_POST) {
    request.setContentLength(static_cast<std::streamsize>(body.size()));
  }
  session->sendRequest(request) << body;
  Poco::Net::HTTPResponse response;
  std::istream& in = session->receiveResponse(response);
  Reply reply;
  reply.status = static_cast<int>(response.getStatus());
  reply.contentType = response.getContentType();
  if (!readAtMost(in, kMaxReplyBytes, reply.body)) {
    throw Poco::DataFormatException(
        "Reply larger than " + std::to_string(kMaxReplyBytes) + " bytes", url);
  }
  return reply;
}

HTTPClient::Reply HTTPClient::get(const std::string& url, const Options& options) {
  Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/",
                                 Poco::Net::HTTPMessage::HTTP_1_1);
  return send(url, request, "", options);
}

HTTPClient::Reply HTTPClient::postForm(const std::string& url, Poco::Net::HTMLForm& form,
                                       const Options& options) {
  Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, "/",
                                 Poco::Net::HTTPMessage::HTTP_1_1);
  form.setEncoding(Poco::Net::HTMLForm::ENCODING_URL);
  form.prepareSubmit(request, Poco::Net::HTMLForm::OPT_USE_CONTENT_LENGTH);
  std::ostringstream body;
  form.write(body);
  return send(url, request, body.str(), options);
}

std::optional<HTTPReply> HTTPClient::attempt(Poco::Logger& logger, const std::string& failurePrefix,
                                             const std::function<HTTPReply()>& call) {
  try {
    return call();
  } catch (const Poco::Exception& e) {
    logger.error(failurePrefix + (e.message().empty() ? e.displayText() : e.message()));
  } catch (const std::exception& e) {
    logger.error(failurePrefix + e.what());
  }
  return std::nullopt;
}

Poco::Timespan HTTPClient::timeout() { return Poco::Timespan(timeoutMicros.load()); }

void HTTPClient::setTimeout(const Poco::Timespan& span) {
  timeoutMicros = span.totalMicroseconds() > 0
                      ? span.totalMicroseconds()
                      : Poco::Timespan(kTimeoutSeconds, 0).totalMicroseconds();
}

}  // namespace Nelvor::Util
