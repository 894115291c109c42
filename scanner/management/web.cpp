#include "scanner/management/web.h"

#include <httplib.h>

#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <set>
#include <string_view>
#include <thread>

namespace hx::scanner::management {
namespace {

// What the request middleware stores for the handler running on this thread.
struct RequestScope {
  std::string id;
  std::optional<hx::log::Logger> logger;
  std::chrono::steady_clock::time_point started;
};
thread_local RequestScope tScope;

// A random (version 4) UUID in its 36-character text form.
std::string NewRequestId() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t hi = rng();
  std::uint64_t lo = rng();
  hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%04x-%012llx",
                static_cast<unsigned>(hi >> 32), static_cast<unsigned>((hi >> 16) & 0xFFFF),
                static_cast<unsigned>(hi & 0xFFFF), static_cast<unsigned>(lo >> 48),
                static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
  return text;
}

// "host:port" or "[v6]:port"; an empty host listens on every address.
hx::Result<std::pair<std::string, int>> SplitHostPort(const std::string& hostPort) {
  const std::size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) {
    return hx::Fail(hx::kInvalidArgument, "address " + hostPort + ": missing port in address");
  }
  std::string host = hostPort.substr(0, colon);
  const std::string port = hostPort.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "0.0.0.0";
  int n = 0;
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || (n = std::stoi(port)) > 65535) {
    return hx::Fail(hx::kInvalidArgument, "address " + hostPort + ": invalid port");
  }
  return std::make_pair(host, n);
}

// Route patterns are regular expressions; paths are matched literally.
std::string RegexEscape(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

void Router::Get(const std::string& path, Handler handler) {
  routes_->push_back({prefix_ + path, std::move(handler)});
}

Router Router::Group(const std::string& prefix) const { return Router(routes_, prefix_ + prefix); }

const std::string& RequestId() { return tScope.id; }

hx::log::Logger RequestLogger() {
  return tScope.logger ? *tScope.logger : hx::log::Default();
}

WebOption WithLogger(hx::log::Logger logger) {
  return [logger = std::move(logger)](Web& w) -> hx::Status {
    w.logger_ = logger;
    return {};
  };
}

WebOption WithPlugin(std::shared_ptr<WebPlugin> plugin) {
  return [plugin = std::move(plugin)](Web& w) -> hx::Status {
    if (!plugin) return hx::Fail(hx::kInvalidArgument, "nil web plugin");
    w.plugins_.push_back(plugin);
    return {};
  };
}

WebOption WithTLS(std::string certFile, std::string keyFile) {
  return [certFile = std::move(certFile), keyFile = std::move(keyFile)](Web& w) -> hx::Status {
    w.hasTLS_ = true;
    w.certFile_ = certFile;
    w.certKey_ = keyFile;
    return {};
  };
}

Web::Web(std::string host) : logger_(hx::log::Default()), host_(std::move(host)) {}

Web::~Web() { (void)Shutdown(); }

hx::Result<std::unique_ptr<Web>> NewWeb(std::string host, std::vector<WebOption> options) {
  std::unique_ptr<Web> web(new Web(std::move(host)));
  for (auto& option : options) {
    if (auto st = option(*web); !st) return hx::Fail(st.error());
  }
  web->router_.Get("/check/ping", [](const httplib::Request&, httplib::Response& res) {
    RequestLogger().Debug("Received ping request");
    res.set_content("pong", "text/plain; charset=utf-8");
  });
  return web;
}

int Web::Port() const {
  std::lock_guard lock(mu_);
  return port_;
}

hx::Status Web::Run() {
  logger_.Info("[Web] Registering plugins...");
  for (const auto& plugin : plugins_) {
    if (auto st = plugin->Register(router_); !st) return st;
  }
  auto address = SplitHostPort(host_);
  if (!address) return hx::Fail(address.error());

  std::shared_ptr<httplib::Server> srv;
  if (hasTLS_) {
    auto tls = std::make_shared<httplib::SSLServer>(certFile_.c_str(), certKey_.c_str());
    if (!tls->is_valid()) {
      return hx::Fail(hx::kInvalidArgument, "load TLS certificate " + certFile_ + " and key " +
                                                certKey_ + ": unreadable or invalid");
    }
    srv = std::move(tls);
  } else {
    srv = std::make_shared<httplib::Server>();
  }

  // Quick restarts may reuse the address, but a port another server listens on is refused.
  srv->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });

  // Request middleware: a request id and a logger that carries it.
  const hx::log::Logger base = logger_;
  srv->set_pre_routing_handler([base](const httplib::Request&, httplib::Response&) {
    tScope.id = NewRequestId();
    tScope.logger = base.With({{"request-id", tScope.id}});
    tScope.started = std::chrono::steady_clock::now();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Access log, written once the request is answered.
  srv->set_logger([](const httplib::Request& req, const httplib::Response& res) {
    RequestLogger().Info("Request served",
                         {{"method", req.method},
                          {"path", req.path},
                          {"status", res.status},
                          {"client", req.remote_addr},
                          {"latency", std::chrono::steady_clock::now() - tScope.started}});
  });
  // Recovery: a failing handler answers 500 and the server goes on.
  srv->set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown fault";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        RequestLogger().Error("Request handler failed", {{"path", req.path}, {"error", what}});
        res.status = 500;
        res.set_content("", "text/plain");
      });

  std::set<std::string> paths;
  for (const auto& route : router_.Routes()) paths.insert(route.path);
  for (const auto& route : router_.Routes()) {
    srv->Get(RegexEscape(route.path), route.handler);
  }
  // A path with its trailing slash added or removed redirects to the registered one.
  for (const auto& path : paths) {
    std::string other = path.size() > 1 && path.back() == '/' ? path.substr(0, path.size() - 1)
                                                               : path + "/";
    if (paths.count(other) || other.empty()) continue;
    srv->Get(RegexEscape(other), [path](const httplib::Request& req, httplib::Response& res) {
      std::string target = path;
      if (!req.params.empty()) {
        target += "?" + httplib::detail::params_to_query_str(req.params);
      }
      res.set_redirect(target, 301);
    });
  }

  {
    std::lock_guard lock(mu_);
    if (shutdown_) return {};
    const int port = address->second == 0
                         ? srv->bind_to_any_port(address->first)
                         : (srv->bind_to_port(address->first, address->second) ? address->second
                                                                                : -1);
    if (port < 0) {
      return hx::Fail(hx::kUnavailable,
                      "listen tcp " + host_ + ": cannot bind (address in use or not available)");
    }
    port_ = port;
    srv_ = srv;
  }
  if (hasTLS_) {
    logger_.Info("[Web] Starting server with TLS enabled", {{"host", host_}});
  } else {
    logger_.Info("[Web] Starting http server", {{"host", host_}});
  }
  const bool served = srv->listen_after_bind();
  std::lock_guard lock(mu_);
  listenDone_ = true;
  if (!served && !shutdown_) return hx::Fail(hx::kIO, "serve " + host_ + ": server failed");
  return {};
}

hx::Status Web::Shutdown() {
  std::shared_ptr<httplib::Server> srv;
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
    srv = srv_;
  }
  if (!srv) return {};
  // A stop before the server has started its accept loop would be lost: wait for it (or for
  // Run to have given up) first. The gap is a few instructions long.
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (listenDone_) return {};
    }
    if (srv->is_running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  srv->stop();
  return {};
}

}  // namespace hx::scanner::management
