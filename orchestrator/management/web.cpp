#include "orchestrator/management/web.h"

#include <cstdio>
#include <exception>
#include <regex>

#include "pkg/http/listen.h"

namespace hx::orchestrator::management {

using log::A;

namespace {

// A route path as a regular expression: ":name" matches one segment, "*name" the rest.
std::string PathPattern(const std::string& path, std::vector<std::string>& names) {
  static const std::regex kSpecial(R"([.^$|()\[\]{}+?\\])");
  std::string out;
  std::size_t i = 0;
  while (i < path.size()) {
    const char c = path[i];
    if ((c == ':' || c == '*') && (i == 0 || path[i - 1] == '/')) {
      std::size_t end = path.find('/', i);
      if (end == std::string::npos) end = path.size();
      names.push_back(path.substr(i + 1, end - i - 1));
      out += c == ':' ? "([^/]+)" : "(.*)";
      i = end;
      continue;
    }
    std::string one(1, c);
    out += std::regex_replace(one, kSpecial, R"(\$&)");
    ++i;
  }
  return out;
}

std::atomic<bool> debug_mode{false};

// One access-log line on standard output.
void WriteAccessLog(const hx::http::Request& req, const hx::http::Response& res,
                    std::chrono::steady_clock::duration) {
  const std::string line = http::AccessLogLine("HX-MGMT", req, res);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void SetMode(const std::string& mode) { debug_mode = mode == "debug"; }
bool DebugMode() { return debug_mode.load(); }

std::string Context::Param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

void Context::Json(int status, const std::string& body) const {
  res.status = status;
  res.set_content(body, "application/json; charset=utf-8");
}

bool IsLoopbackHost(const std::string& host_port) { return http::IsLoopbackHost(host_port); }

OptionFn WithLogger(log::Logger logger) {
  return [logger](Web& w) -> hx::Status {
    w.logger_ = logger;
    return {};
  };
}

OptionFn WithHost(std::string host) {
  return [host](Web& w) -> hx::Status {
    if (!host.empty()) w.host_ = host;
    return {};
  };
}

OptionFn WithPlugin(std::shared_ptr<WebPlugin> plugin) {
  return [plugin](Web& w) -> hx::Status {
    w.plugins_.push_back(plugin);
    return {};
  };
}

OptionFn WithBasicAuth(std::string user, std::string password) {
  return [user, password](Web& w) -> hx::Status {
    w.logger_.Info("With basic auth enabled");
    w.auth_header_ = http::BasicAuthHeader(user, password);
    return {};
  };
}

OptionFn WithTLS(std::string cert_file, std::string key_file) {
  return [cert_file, key_file](Web& w) -> hx::Status {
    w.has_tls_ = true;
    w.cert_file_ = cert_file;
    w.cert_key_ = key_file;
    return {};
  };
}

Web::Web() : logger_(log::Default()) {}
Web::~Web() { Stop(); }

hx::Result<std::unique_ptr<Web>> NewWeb(std::vector<OptionFn> options) {
  std::unique_ptr<Web> w(new Web());
  w->access_log_ = DebugMode();
  for (auto& option : options) {
    if (auto st = option(*w); !st) return std::unexpected(st.error());
  }
  if (!w->HasBasicAuth() && !IsLoopbackHost(w->host_))
    return hx::Fail(hx::kInvalidArgument,
                    "management server on " + w->host_ +
                        ": basic authentication is required on a non-loopback address");
  w->router_.Get("/check/ping", [](Context& ctx) {
    RequireLogger(ctx).Debug("Received ping request");
    ctx.res.status = 200;
    ctx.res.set_content("pong", "text/plain; charset=utf-8");
  });
  return w;
}

void Web::Install(hx::http::Server& srv) {
  http::InstallMiddleware(
      srv, {.basic_auth_header = auth_header_,
            .on_request = {},
            .on_fault =
                [](const hx::http::Request& req, const std::optional<std::string>& what) {
                  std::fprintf(stderr, "management: %s %s failed: %s\n", req.method.c_str(),
                               req.path.c_str(), what.value_or("unknown failure").c_str());
                },
            .access_log = access_log_ ? WriteAccessLog : nullptr});
  for (const auto& route : router_.Routes()) {
    auto names = std::make_shared<std::vector<std::string>>();
    const std::string pattern = PathPattern(route.path, *names);
    hx::http::Server::Handler h = [this, names, handler = route.handler](
                                      const hx::http::Request& req, hx::http::Response& res) {
      const std::string& id = http::RequestId();
      Context ctx{req, res, logger_.With({A("request-id", id)}), id, {}};
      for (std::size_t i = 0; i < names->size() && i + 1 < req.matches.size(); ++i)
        ctx.params[(*names)[i]] = req.matches[i + 1].str();
      handler(ctx);
    };
    if (route.method == "GET") srv.Get(pattern, h);
    else if (route.method == "POST") srv.Post(pattern, h);
    else if (route.method == "PATCH") srv.Patch(pattern, h);
    else if (route.method == "PUT") srv.Put(pattern, h);
    else if (route.method == "DELETE") srv.Delete(pattern, h);
  }
}

hx::Status Web::Serve() {
  logger_.Info("Registering plugins...");
  for (auto& plugin : plugins_) {
    if (auto st = plugin->Register(router_); !st) return st;
  }
  if (auto address = http::SplitHostPort(host_); !address) return std::unexpected(address.error());
  if (base_.Stopped()) return hx::Fail(hx::kCanceled, "management server stopped");
  http::TlsFiles files{cert_file_, cert_key_};
  std::shared_ptr<hx::http::Server> srv = http::MakeServer(has_tls_ ? &files : nullptr);
  if (!srv)
    return hx::Fail(hx::kInvalidArgument,
                    "tls: cannot load the certificate " + cert_file_ + " and key " + cert_key_);
  Install(*srv);
  if (has_tls_) logger_.Info("Starting server with TLS enabled", {A("host", host_)});
  else logger_.Info("Starting server", {A("host", host_)});
  auto port = base_.Bind(srv, host_);
  if (!port) return std::unexpected(port.error());
  if (*port != 0) base_.Serve();
  if (base_.Stopped()) return hx::Fail(hx::kCanceled, "management server stopped");
  return hx::Fail(hx::kUnavailable, "management server on " + host_ + " stopped listening");
}

void Web::Stop() { base_.Stop(); }

}  // namespace hx::orchestrator::management
