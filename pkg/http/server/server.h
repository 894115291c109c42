// pkg/http/server/server.h: the HTTP server every listener of the services shares, and what the
// management web servers share on top of it. Each program keeps its own routes, option
// functions, log lines and error texts; the base holds the listening, the request middleware
// and the start/stop hand-over between threads.
//
//   http::Base base;
//   auto srv = http::MakeServer(tls ? &files : nullptr);     // null: TLS files unusable
//   http::InstallMiddleware(*srv, {.basic_auth_header = ..., .on_request = ...,
//                                  .on_fault = ..., .access_log = ...});
//   srv->Get(...);                                           // the program's routes
//   auto port = base.Bind(srv, host);                        // 0: stopped before it bound
//   base.Serve();                                            // until Stop
//
// The server reads requests with asynchronous I/O on a few threads, each connection with its
// own timer, and bounds what one connection can cost while the bytes arrive (ServerLimits): a
// slow or endless request is cut off at its limit or deadline and holds no thread meanwhile.
// Handlers run on a pool of workers apart from the I/O threads, since they may block (database
// and cache calls): a blocked handler delays only its own request. A connection waiting for its
// next request holds no worker.
//
// Thread-safety: Bind and Serve run on the serving thread; Stop and Port from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/http/listen.h"
#include "pkg/http/server/base.h"
#include "pkg/http/server/message.h"
#include "pkg/http/server/request_reader.h"

namespace hx::http {

// What one connection, and all of a listener's connections together, may cost. The defaults
// suit the management servers.
struct ServerLimits {
  ReaderLimits reader;
  // From the first byte of a request to its last (head and body).
  std::chrono::milliseconds request_timeout = std::chrono::seconds(15);
  // From the first byte of a request to the end of its head; with TLS, also the handshake's
  // time from the connection's start.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(10);
  // A body that sends no byte for this long is cut off.
  std::chrono::milliseconds body_idle_timeout = std::chrono::seconds(10);
  // An open connection with no request begun (after a response, or before the first request).
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(5);
  // Writing one response.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(15);
  // The open connections wanted. The cap is the listener's share of the program's descriptors
  // (hx::os::ListenerShare over `listeners`, the listeners of the program), at most this. A
  // connection accepted at the cap makes room by closing one of the source address that holds
  // the most: first one that has not completed a head (the one waiting longest), then an idle
  // keep-alive one; only when none is left to close is the new one closed.
  std::size_t max_connections = 512;
  std::size_t listeners = 1;
  // Open connections from one source address; past it a new one is closed. 0: no such cap (one
  // host may run many callers).
  std::size_t max_per_source = 0;
  // The body bytes of all requests in flight together (declared lengths counted whole): a
  // request that would pass it is answered 503 with Retry-After at once.
  std::size_t body_budget = 16 << 20;
  // Handler threads; 0: max(8, cores - 1).
  int workers = 0;
};

// The handler threads a server with `limits` runs.
std::size_t WorkerCount(const ServerLimits& limits);

// An HTTP/1.1 server with routes matched in the order added (a route's pattern is a regular
// expression that must match the whole decoded path; HEAD takes the GET routes and answers
// without the body). A request no route takes is 404; a method the server does not know, 400.
class Server {
 public:
  using Handler = std::function<void(const Request&, Response&)>;
  enum class HandlerResponse { Handled, Unhandled };
  // Runs before routing; Handled: the response is final.
  using PreRoutingHandler = std::function<HandlerResponse(const Request&, Response&)>;
  // Runs on the request's head, before any byte of its body is read (the request's body is
  // empty there), on an I/O thread: it must not block (a header compared, a counter taken).
  // Handled: the response is final; a body that was to follow is not read and the connection
  // closes after the answer. "100 Continue" goes out only to an admitted request.
  using AdmissionHandler = PreRoutingHandler;
  using ExceptionHandler = std::function<void(const Request&, Response&, std::exception_ptr)>;
  // Told every request answered with its response.
  using Logger = std::function<void(const Request&, const Response&)>;

  explicit Server(ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves HTTPS with the certificate chain and key (PEM texts). False when either does not
  // load or they do not match. Call before binding.
  bool UseTls(const std::string& cert_pem, const std::string& key_pem);
  bool HasTls() const;
  const ServerLimits& Limits() const { return limits_; }

  // Routes and hooks: set before serving.
  Server& Get(const std::string& pattern, Handler handler);
  Server& Post(const std::string& pattern, Handler handler);
  Server& Put(const std::string& pattern, Handler handler);
  Server& Patch(const std::string& pattern, Handler handler);
  Server& Delete(const std::string& pattern, Handler handler);
  void set_admission_handler(AdmissionHandler handler);
  void set_pre_routing_handler(PreRoutingHandler handler);
  void set_exception_handler(ExceptionHandler handler);
  void set_logger(Logger logger);

  // Binds to host:port (RefuseSharedPort applies). False when it cannot.
  bool bind_to_port(const std::string& host, int port);
  // Binds to a free port of the host; the port, or -1.
  int bind_to_any_port(const std::string& host);
  // Serves until stop() (true) or until listening fails (false).
  bool listen_after_bind();
  // No new connections; idle ones close, requests being handled are answered first. Any thread.
  void stop();
  bool is_running() const;

  // The answer to one complete request, as the connection would get it: admission, routing,
  // hooks and handler on the calling thread. Used by the connections and by tests.
  void Handle(Request& req, Response& res) const { Handle(req, res, false); }
  // The request's head through the admission step: false when `res` is its final answer (then
  // already logged).
  bool Admit(const Request& head, Response& res) const;
  // The connection cap in force (ServerLimits::max_connections within the descriptor share).
  std::size_t ConnectionCap() const { return limits_.max_connections; }

  struct Impl;  // the listening socket, the connections and the workers

 private:
  struct Route {
    std::regex pattern;
    Handler handler;
  };
  Server& Add(std::vector<Route>& routes, const std::string& pattern, Handler handler);
  bool Dispatch(const std::vector<Route>& routes, Request& req, Response& res) const;
  void Handle(Request& req, Response& res, bool admitted) const;

  ServerLimits limits_;
  std::vector<Route> get_, post_, put_, patch_, delete_;
  AdmissionHandler admission_;
  PreRoutingHandler pre_routing_;
  ExceptionHandler on_exception_;
  Logger logger_;
  std::shared_ptr<Impl> impl_;
};

struct TlsFiles {
  std::string cert_file;  // PEM
  std::string key_file;   // PEM
};

// An HTTPS server with the certificate and key when `tls` is given, else a plain HTTP one; null
// when the TLS files cannot be read or do not match. Its listening socket refuses a port another
// server listens on (RefuseSharedPort).
std::unique_ptr<Server> MakeServer(const TlsFiles* tls, ServerLimits limits = {});

// The content of a file named by its UTF-8 path; nullopt when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& path);

// "Basic <base64(user:password)>", the Authorization header a client with that account sends.
std::string BasicAuthHeader(const std::string& user, const std::string& password);

struct Middleware {
  // Not empty: a request without exactly this Authorization header (compared in constant time)
  // is answered 401 with a Basic challenge on its head, before anything else runs.
  std::string basic_auth_header;
  // Called for every admitted request before its handler, on the handler's thread, with the
  // request's id, a random UUID (also RequestId() there).
  std::function<void(const std::string& request_id)> on_request;
  // A handler threw: told the request and the exception's text (none for an exception that is
  // not a std::exception); the answer is a 500 with an empty body and the server goes on.
  std::function<void(const Request&, const std::optional<std::string>& what)> on_fault;
  // Called once each request is answered (also a refused one), with the time since it came in.
  std::function<void(const Request&, const Response&, std::chrono::steady_clock::duration latency)>
      access_log;
};

// Installs the pre-routing step (authentication, request id), the fault recovery and the access
// log on `srv`. Call before adding routes.
void InstallMiddleware(Server& srv, Middleware middleware);

// The id of the request being handled on this thread (empty outside a request or before it was
// admitted).
const std::string& RequestId();

// One access-log line: "[<tag>] 2026/12/17 - 22:35:00 | 200 | 127.0.0.1 | GET "/check/ping"",
// local time, ending in a newline. The method and path are quoted as hx::Quote does (control
// bytes, quotes, backslashes and bytes that are not UTF-8 escaped), so no request writes a line.
std::string AccessLogLine(std::string_view tag, const Request& req, const Response& res);

// The start/stop hand-over for this server (base.h).
using Base = BasicBase<Server>;

}  // namespace hx::http
