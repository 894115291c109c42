// scanner/management/web.h: the management web server of the scanner programs.
//
// A small HTTP server with a ping route and plug-ins, optionally over TLS:
//
//   auto web = NewWeb("127.0.0.1:15015", {WithLogger(log), WithPlugin(metricsPlugin)});
//   std::thread serving([&] { (void)(*web)->Run(); });   // registers the plug-ins, then serves
//   ...
//   (void)(*web)->Shutdown();                             // stops listening, finishes requests
//
// Every request gets a random request id; its handler finds the id and a logger that carries it
// ("request-id") through RequestId() and RequestLogger(). GET /check/ping answers "pong". A GET
// of a registered path with the trailing slash added or removed is answered with a permanent
// redirect (301) to the registered path. A handler that throws answers 500 and the server goes
// on. Every request is logged once it is answered (the access log).
//
// Thread-safety: Run is called once; Shutdown may be called from any thread, also before Run
// (then Run returns at once without serving). Requests are served concurrently.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/http/server/router.h"
#include "pkg/http/server/server.h"
#include "pkg/log/log.h"

namespace hx::scanner::management {

using Handler = std::function<void(const hx::http::Request&, hx::http::Response&)>;

// The routes of a server. A group adds its prefix to the paths given to it.
using Router = hx::http::Router<Handler>;

// Adds its routes to the server when it starts.
using WebPlugin = hx::http::Plugin<Router>;

class Web;
// Edits a server under construction; an error ends the construction.
using WebOption = std::function<hx::Status(Web&)>;

WebOption WithLogger(hx::log::Logger logger);
WebOption WithPlugin(std::shared_ptr<WebPlugin> plugin);
// Serves HTTPS with the certificate and key files (PEM).
WebOption WithTLS(std::string certFile, std::string keyFile);

// The request id and the request's logger of the request being handled on this thread (empty
// and the process's default logger outside a request).
const std::string& RequestId();
hx::log::Logger RequestLogger();

class Web {
 public:
  ~Web();
  Web(const Web&) = delete;
  Web& operator=(const Web&) = delete;

  // Registers the plug-ins in order (the first error is returned and nothing is served), then
  // serves on the host until Shutdown. Ok after Shutdown; an error when the address cannot be
  // bound or the TLS files cannot be loaded.
  hx::Status Run();
  // Stops the server gracefully (no new connections, active requests finish). Ok before Run.
  hx::Status Shutdown();

  const std::string& Host() const { return host_; }
  // The port the server listens on once Run has bound it (the chosen one for port 0); 0 before.
  int Port() const;

 private:
  friend hx::Result<std::unique_ptr<Web>> NewWeb(std::string host, std::vector<WebOption> options);
  friend WebOption WithLogger(hx::log::Logger);
  friend WebOption WithPlugin(std::shared_ptr<WebPlugin>);
  friend WebOption WithTLS(std::string, std::string);
  explicit Web(std::string host);

  hx::log::Logger logger_;
  Router router_;
  const std::string host_;
  bool hasTLS_ = false;
  std::string certFile_;
  std::string certKey_;
  std::vector<std::shared_ptr<WebPlugin>> plugins_;

  hx::http::Base base_;
};

// Builds the server on `host` ("host:port"; an empty host listens on every address), applies
// the options in order and installs the ping route.
hx::Result<std::unique_ptr<Web>> NewWeb(std::string host, std::vector<WebOption> options = {});

}  // namespace hx::scanner::management
