// pkg/http/server/server.h: what the management web servers share, on cpp-httplib. Each
// program keeps its own routes, option functions, log lines and error texts; the base holds the
// listening, the request middleware and the start/stop hand-over between threads.
//
//   http::Base base;
//   auto srv = http::MakeServer(tls ? &files : nullptr);     // null: TLS files unusable
//   http::InstallMiddleware(*srv, {.basic_auth_header = ..., .on_request = ...,
//                                  .on_fault = ..., .access_log = ...});
//   srv->Get(...);                                           // the program's routes
//   auto port = base.Bind(srv, host);                        // 0: stopped before it bound
//   base.Serve();                                            // until Stop
//
// Thread-safety: Bind and Serve run on the serving thread; Stop and Port from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/http/listen.h"

namespace httplib {
struct Request;
struct Response;
class Server;
}  // namespace httplib

namespace hx::http {

struct TlsFiles {
  std::string cert_file;  // PEM
  std::string key_file;   // PEM
};

// An HTTPS server with the certificate and key when `tls` is given, else a plain HTTP one; null
// when the TLS files cannot be read or do not match. Its listening socket refuses a port another
// server listens on (RefuseSharedPort).
std::unique_ptr<httplib::Server> MakeServer(const TlsFiles* tls);

// "Basic <base64(user:password)>", the Authorization header a client with that account sends.
std::string BasicAuthHeader(const std::string& user, const std::string& password);

struct Middleware {
  // Not empty: a request without exactly this Authorization header (compared in constant time)
  // is answered 401 with a Basic challenge before anything else runs.
  std::string basic_auth_header;
  // Called for every admitted request before its handler, on the handler's thread, with the
  // request's id, a random UUID (also RequestId() there).
  std::function<void(const std::string& request_id)> on_request;
  // A handler threw: told the request and the exception's text (none for an exception that is
  // not a std::exception); the answer is a 500 with an empty body and the server goes on.
  std::function<void(const httplib::Request&, const std::optional<std::string>& what)> on_fault;
  // Called once each request is answered (also a refused one), with the time since it came in.
  std::function<void(const httplib::Request&, const httplib::Response&,
                     std::chrono::steady_clock::duration latency)>
      access_log;
};

// Installs the pre-routing step (authentication, request id), the fault recovery and the access
// log on `srv`. Call before adding routes.
void InstallMiddleware(httplib::Server& srv, Middleware middleware);

// The id of the request being handled on this thread (empty outside a request or before it was
// admitted).
const std::string& RequestId();

// One access-log line: "[<tag>] 2026/12/17 - 22:35:00 | 200 | 127.0.0.1 | GET "/check/ping"",
// local time, ending in a newline.
std::string AccessLogLine(std::string_view tag, const httplib::Request& req,
                          const httplib::Response& res);

// The start/stop hand-over of a server that serves on one thread and is stopped from another.
// A Stop before Bind makes Bind give up; a Stop between Bind and Serve is not lost.
class Base {
 public:
  // Binds `srv` to `host_port` (port 0: a free one). The port bound; 0 when Stop came first
  // (nothing bound); the address's error, or BindFailure(host_port).
  hx::Result<int> Bind(std::shared_ptr<httplib::Server> srv, const std::string& host_port);
  // Serves until Stop (true) or until the accept loop fails (false).
  bool Serve();
  // Stops the server gracefully (no new connections, active requests finish). Any time.
  void Stop();

  bool Stopped() const;
  // The port bound (0 before Bind).
  int Port() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<httplib::Server> srv_;  // guarded by mu_
  bool stopped_ = false;                  // guarded by mu_
  bool done_ = false;                     // guarded by mu_: the accept loop has ended
  int port_ = 0;                          // guarded by mu_
};

}  // namespace hx::http
