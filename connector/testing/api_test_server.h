// connector/testing/api_test_server.h: a stand-in for the server's HTTP API in tests.
//
// It listens on 127.0.0.1 (an ephemeral port unless one is given), over HTTP or HTTPS, and
// answers each path with scripted replies (one for every request, or a sequence taken in turn,
// the last repeated) or with a handler the test gives. A reply can be delayed, sent without a
// content length (the end of the connection ends it), cut off after some bytes of a declared
// length (the connection closes before the end), sent slowly in pieces, or held until the test
// releases it. Every request whose body arrives whole is recorded: method, target, version,
// headers and the body's raw bytes (multipart bodies too); one whose body ends early gets 400.
// Several servers run side by side; each stops when destroyed (held replies are released).
//
//   ApiTestServer server;
//   server.reply("/core/getsystemstatus", {.body = StatusReply("NELVOR_CLOUD")});
//   connector config: url = server.url()
//
// Thread-safety: every member may be called from any thread while the server runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/http/server/server.h"

namespace httplib {
class Server;
}  // namespace httplib

namespace Harbex::testing {

// A reply that waits until the test releases it (or the server stops).
class Gate {
 public:
  void release();
  // Waits until released, `limit` at most; whether it was released.
  bool wait(std::chrono::milliseconds limit);
  // Whether a reply is waiting on the gate now.
  bool waiting() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;  // guarded by mu_
  int waiters_ = 0;        // guarded by mu_
};

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers{};  // Set-Cookie, ...
  std::string contentType = "text/xml";
  std::chrono::milliseconds delay{0};      // before the reply starts
  bool noContentLength = false;            // no Content-Length: the connection's end ends the body
  std::optional<std::size_t> cutAfter{};   // declare the whole length, send this many bytes, close
  std::size_t slowPiece = 0;               // send the body in pieces of this many bytes ...
  std::chrono::milliseconds slowPause{0};  // ... with this pause before each
  std::shared_ptr<Gate> hold{};            // wait for the test to release it
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string version;
  // Names as sent; values as the HTTP library hands them over, with percent-escapes decoded
  // (Location excepted).
  std::multimap<std::string, std::string> headers;
  // The raw bytes received, multipart forms included.
  std::string body;

  // The first value of a header (names compared without case); empty when absent.
  std::string header(const std::string& name) const;
  // The value of a query or form field of the request; empty when absent.
  std::string param(const std::string& name) const;
};

using ReplyHandler = std::function<ScriptedReply(const RecordedRequest&)>;

struct ApiTestServerOptions {
  // HTTPS with this certificate and key when set.
  std::optional<hx::http::TlsFiles> tls{};
  // HTTPS with a context of the test's own (e.g. pinned protocol versions); wins over `tls`.
  std::function<bool(void* sslCtx)> setupTls{};
  std::string host = "127.0.0.1";
  int port = 0;
};

class ApiTestServer {
 public:
  explicit ApiTestServer(ApiTestServerOptions options = {});
  ~ApiTestServer();
  ApiTestServer(const ApiTestServer&) = delete;
  ApiTestServer& operator=(const ApiTestServer&) = delete;

  // Whether the server listens (false when it could not bind or the TLS files were unusable).
  bool running() const { return port_ > 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://..."
  std::string url() const;

  // Every request for `path` (without query) gets `reply`.
  void reply(const std::string& path, ScriptedReply reply);
  // Requests for `path` get these replies in turn; the last one repeats.
  void replies(const std::string& path, std::vector<ScriptedReply> replies);
  void handle(const std::string& path, ReplyHandler handler);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(const std::string& path) const;
  // Stops listening; requests under way end. Also done by the destructor.
  void stop();

 private:
  struct Route {
    std::vector<ScriptedReply> sequence;
    std::size_t next = 0;
    ReplyHandler handler;
  };
  std::optional<ScriptedReply> answerFor(const RecordedRequest& request);

  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;       // guarded by mu_
  std::vector<RecordedRequest> requests_;     // guarded by mu_
  std::vector<std::shared_ptr<Gate>> gates_;  // guarded by mu_: released at stop
  bool tls_ = false;
  int port_ = 0;
  hx::http::BasicBase<httplib::Server> base_;  // a test server: the client library's own
  std::thread thread_;
};

// "<commands><command><type>t</type><result>r</result><message>m</message></command></commands>"
std::string CommandReply(const std::string& result, const std::string& message,
                         const std::string& type = "");
// A status reply whose `status` records each hold OS = the given value ("" for a record
// without OS).
std::string StatusReply(const std::vector<std::string>& osValues);
// The reply of the NTFS helper's /check without query fields.
std::string NtfsCheckReply();

}  // namespace Harbex::testing
