#include "orchestrator/management/web.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <httplib.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <regex>

#include "orchestrator/utils/uuid.h"

namespace hx::orchestrator::management {

using log::A;

namespace {

// "host:port" or "[v6]:port"; an empty host listens on every address.
hx::Result<std::pair<std::string, int>> SplitHostPort(const std::string& host_port) {
  const std::size_t colon = host_port.rfind(':');
  if (colon == std::string::npos)
    return hx::Fail(hx::kInvalidArgument, "address " + host_port + ": missing port in address");
  std::string host = host_port.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const std::string port_text = host_port.substr(colon + 1);
  int port = -1;
  try {
    std::size_t used = 0;
    port = std::stoi(port_text, &used);
    if (used != port_text.size()) port = -1;
  } catch (const std::exception&) {
  }
  if (port < 0 || port > 65535)
    return hx::Fail(hx::kInvalidArgument, "address " + host_port + ": invalid port");
  return std::pair{host.empty() ? std::string("0.0.0.0") : host, port};
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> Digest(const std::string& text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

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

// One access-log line: "[HX-MGMT] 2026/12/17 - 22:35:00 | 200 | 127.0.0.1 | GET "/check/ping"".
void WriteAccessLog(const httplib::Request& req, const httplib::Response& res) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y/%m/%d - %H:%M:%S", &tm);
  std::string line = std::string("[HX-MGMT] ") + when + " | " + std::to_string(res.status) +
                     " | " + req.remote_addr + " | " + req.method + " \"" + req.path + "\"\n";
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

void Router::Add(const std::string& method, const std::string& path, Handler handler) {
  routes_->push_back({method, prefix_ + path, std::move(handler)});
}

Router Router::Group(const std::string& prefix) const { return Router(routes_, prefix_ + prefix); }

bool IsLoopbackHost(const std::string& host_port) {
  auto hp = SplitHostPort(host_port);
  if (!hp) return false;
  const std::string& host = hp->first;
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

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
    w.auth_header_ = httplib::make_basic_authentication_header(user, password).second;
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

bool Web::Authorized(const httplib::Request& req) const {
  const std::string got = req.get_header_value("Authorization");
  const auto a = Digest(got), b = Digest(auth_header_);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Web::Install(httplib::Server& srv) {
  srv.set_exception_handler([](const httplib::Request& req, httplib::Response& res,
                               std::exception_ptr ep) {
    std::string what = "unknown failure";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    std::fprintf(stderr, "management: %s %s failed: %s\n", req.method.c_str(), req.path.c_str(),
                 what.c_str());
    res.status = 500;
    res.set_content("", "text/plain");
  });
  if (access_log_) srv.set_logger(WriteAccessLog);
  if (HasBasicAuth()) {
    srv.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (Authorized(req)) return httplib::Server::HandlerResponse::Unhandled;
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"Authorization Required\"");
      return httplib::Server::HandlerResponse::Handled;
    });
  }
  for (const auto& route : router_.Routes()) {
    auto names = std::make_shared<std::vector<std::string>>();
    const std::string pattern = PathPattern(route.path, *names);
    httplib::Server::Handler h = [this, names, handler = route.handler](
                                     const httplib::Request& req, httplib::Response& res) {
      const std::string id = NewUuid();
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
  auto address = SplitHostPort(host_);
  if (!address) return std::unexpected(address.error());
  httplib::Server* srv = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return hx::Fail(hx::kCanceled, "management server stopped");
    if (has_tls_) {
      auto ssl = std::make_unique<httplib::SSLServer>(cert_file_.c_str(), cert_key_.c_str());
      if (!ssl->is_valid())
        return hx::Fail(hx::kInvalidArgument, "tls: cannot load the certificate " + cert_file_ +
                                                  " and key " + cert_key_);
      server_ = std::move(ssl);
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    srv = server_.get();
  }
  Install(*srv);
  if (has_tls_) logger_.Info("Starting server with TLS enabled", {A("host", host_)});
  else logger_.Info("Starting server", {A("host", host_)});
  const int port = address->second == 0 ? srv->bind_to_any_port(address->first)
                                        : (srv->bind_to_port(address->first, address->second)
                                               ? address->second
                                               : -1);
  if (port <= 0)
    return hx::Fail(hx::kUnavailable,
                    "listen tcp " + host_ + ": cannot bind (address in use or not available)");
  port_ = port;
  srv->listen_after_bind();
  std::lock_guard lock(mu_);
  if (stopped_) return hx::Fail(hx::kCanceled, "management server stopped");
  return hx::Fail(hx::kUnavailable, "management server on " + host_ + " stopped listening");
}

void Web::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (server_) server_->stop();
}

}  // namespace hx::orchestrator::management
