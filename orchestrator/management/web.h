// orchestrator/management/web.h: the orchestrator's management web server.
//
//   auto web = NewWeb({WithLogger(log), WithHost(host), WithPlugin(dashboard),
//                      WithBasicAuth(user, password)});
//   std::thread serving([&] { (void)(*web)->Serve(); });  // registers the plug-ins, then serves
//
// Routes are added by plug-ins through a Router; paths may hold parameters (":name", one path
// segment each) that handlers read with Context::Param. Every request admitted gets a random
// request id and a logger carrying it as "request-id" (RequireLogger). GET /check/ping answers
// "pong". With basic authentication every route needs the configured account; the check runs
// before anything else and compares in constant time. A handler that throws answers 500 and
// the server goes on.
//
// The API can scale and restart worker groups and export message bodies, so a server without
// basic authentication is only made for a loopback address: NewWeb refuses any other.
//
// Thread-safety: Serve is called once; Stop and Port from any thread. Requests are served
// concurrently.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orchestrator/logger/logger.h"
#include "pkg/errors/error.h"
#include "pkg/http/server/router.h"
#include "pkg/http/server/server.h"

namespace hx::orchestrator::management {

inline constexpr char kDefaultHost[] = "127.0.0.1:15025";

// What a handler sees of its request.
struct Context {
  const hx::http::Request& req;
  hx::http::Response& res;
  log::Logger logger;      // carries "request-id"
  std::string request_id;  // random version 4 UUID
  std::map<std::string, std::string> params;
  std::string Param(const std::string& name) const;
  // Answers with a JSON text.
  void Json(int status, const std::string& body) const;
};

// The request's logger, set for every request before its handler runs.
inline log::Logger RequireLogger(const Context& ctx) { return ctx.logger; }

using Handler = std::function<void(Context&)>;

// The routes of the server. A group adds its prefix to the paths given to it.
using Router = http::Router<Handler>;

using WebPlugin = http::Plugin<Router>;

// The server as its actor sees it.
class Service {
 public:
  virtual ~Service() = default;
  // Serves until an error ends it (or Stop).
  virtual hx::Status Serve() = 0;
};

class Web;
using OptionFn = std::function<hx::Status(Web&)>;

OptionFn WithLogger(log::Logger logger);
// An empty text keeps the default host.
OptionFn WithHost(std::string host);
OptionFn WithPlugin(std::shared_ptr<WebPlugin> plugin);
OptionFn WithBasicAuth(std::string user, std::string password);
OptionFn WithTLS(std::string cert_file, std::string key_file);

// The process-wide router mode, read when a server is made: "debug" writes one access-log line
// per request (time, status, client, method and path) to standard output; any other text is
// the quiet "release" mode, the default.
void SetMode(const std::string& mode);
bool DebugMode();

// True for 127.0.0.0/8, ::1 and "localhost" (the host part of host:port).
bool IsLoopbackHost(const std::string& host_port);

class Web : public Service {
 public:
  ~Web() override;
  hx::Status Serve() override;
  // Stops listening; Serve then returns.
  void Stop();
  // The port listened on once bound (0 before).
  int Port() const { return base_.Port(); }
  const std::string& Host() const { return host_; }
  bool HasTLS() const { return has_tls_; }
  bool HasBasicAuth() const { return !auth_header_.empty(); }
  Router& GetRouter() { return router_; }

 private:
  friend hx::Result<std::unique_ptr<Web>> NewWeb(std::vector<OptionFn> options);
  friend OptionFn WithLogger(log::Logger);
  friend OptionFn WithHost(std::string);
  friend OptionFn WithPlugin(std::shared_ptr<WebPlugin>);
  friend OptionFn WithBasicAuth(std::string, std::string);
  friend OptionFn WithTLS(std::string, std::string);
  Web();
  void Install(hx::http::Server& srv);

  log::Logger logger_;
  Router router_;
  std::string host_ = kDefaultHost;
  bool has_tls_ = false;
  bool access_log_ = false;
  std::string cert_file_, cert_key_;
  std::string auth_header_;  // "Basic <base64(user:password)>" when configured
  std::vector<std::shared_ptr<WebPlugin>> plugins_;
  http::Base base_;
};

hx::Result<std::unique_ptr<Web>> NewWeb(std::vector<OptionFn> options);

}  // namespace hx::orchestrator::management
