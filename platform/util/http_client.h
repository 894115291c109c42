// util/http_client.h: the client side of the library's remote calls (account service, update
// server, plug-in catalogue, device directory).
//
// Every remote call makes one session per request, for the host and port of the URL it calls (the
// scheme's default port when the URL names none), with a 10-second time-out per network step and
// HTTP/1.1. When the profile manager reports an HTTP proxy (setting "HTTPProxyHost" not empty),
// the session goes through it at "HTTPProxyHost":"HTTPProxyPort".
//
// TLS is used when the URL's scheme is "https" (in any case), or whenever the caller forces it.
// A TLS session verifies the server's chain against the system's trusted certificates
// (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply) and the certificate's host
// name against the URL's host; a server that fails either is refused. There is no way to accept
// any certificate.
//
// Errors (resolution, connection, TLS, time-out, protocol) are thrown as Poco::Exception, for
// the callers to turn into their own results. Thread-safety: every function may run on any
// thread; a session belongs to the thread that made it.
#pragma once

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Poco {
class Logger;
}

namespace Poco::Net {
class HTMLForm;
class HTTPRequest;
}  // namespace Poco::Net

namespace Nelvor::Data {
class ProfileManager;
}

namespace Nelvor::Util {

// How one remote call is made.
struct HTTPClientOptions {
  // Use TLS whatever the URL's scheme says.
  bool forceTls = false;
  // Whose proxy settings apply; null: the user manager's profile manager.
  const Data::ProfileManager* profiles = nullptr;
};

// One complete answer: the status, its content type and the whole body.
struct HTTPReply {
  int status = 0;
  std::string contentType;
  std::string body;
};

class HTTPClient {
 public:
  using Options = HTTPClientOptions;
  using Reply = HTTPReply;

  static constexpr int kTimeoutSeconds = 10;

  // Whether a request to `uri` goes over TLS.
  static bool usesTls(const Poco::URI& uri, bool forceTls = false);
  // The account service's base URL: the setting "DSBaseURL", or the built-in one without it.
  static std::string accountServiceURL();
  // A value percent-encoded for the account service's queries and forms: letters, digits and
  // "-_.~" stay, every other byte becomes "%" and two upper-case hexadecimal digits.
  static std::string encodeValue(const std::string& value);
  // The request target: the URL's path and query, or "/" when both are empty.
  static std::string requestTarget(const Poco::URI& uri);

  // A new session for the URL's host and port, with the time-out and the proxy set; nothing is
  // sent yet. Throws when the URL has no host.
  static std::unique_ptr<Poco::Net::HTTPClientSession> makeSession(const Poco::URI& uri,
                                                                   const Options& options = {});

  // Sends `request` (its URI is replaced by the request target of `url`) with `body`, and reads
  // the whole answer, whatever its status.
  static Reply send(const std::string& url, Poco::Net::HTTPRequest& request,
                    const std::string& body, const Options& options = {});
  // A GET of the URL.
  static Reply get(const std::string& url, const Options& options = {});
  // A POST of the form to the URL, URL-encoded in the body, with its length.
  static Reply postForm(const std::string& url, Poco::Net::HTMLForm& form,
                        const Options& options = {});

  // Runs `call` and gives its reply. When the network library throws instead (resolution,
  // connection, TLS, time-out, protocol), logs the error `failurePrefix` followed by the error's
  // message on `logger` and gives nothing.
  static std::optional<HTTPReply> attempt(Poco::Logger& logger, const std::string& failurePrefix,
                                          const std::function<HTTPReply()>& call);

  // The time-out of new sessions: 10 seconds unless a test shortened it (a zero span restores
  // the 10 seconds).
  static Poco::Timespan timeout();
  static void setTimeout(const Poco::Timespan& timeout);
};

}  // namespace Nelvor::Util
