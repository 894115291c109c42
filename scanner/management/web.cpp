#include "scanner/management/web.h"

#include <chrono>
#include <optional>
#include <set>
#include <string_view>

#include "os/thread_slot.h"

namespace hx::scanner::management {
namespace {

// The logger the request middleware made for the handler running on this thread.
hx::os::PerThread<std::optional<hx::log::Logger>> tLogger;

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

const std::string& RequestId() { return hx::http::RequestId(); }

hx::log::Logger RequestLogger() {
  const auto& logger = tLogger.Get();
  return logger ? *logger : hx::log::Default();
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
  web->router_.Get("/check/ping", [](const hx::http::Request&, hx::http::Response& res) {
    RequestLogger().Debug("Received ping request");
    res.set_content("pong", "text/plain; charset=utf-8");
  });
  return web;
}

int Web::Port() const { return base_.Port(); }

hx::Status Web::Run() {
  logger_.Info("[Web] Registering plugins...");
  for (const auto& plugin : plugins_) {
    if (auto st = plugin->Register(router_); !st) return st;
  }
  if (auto address = hx::http::SplitHostPort(host_); !address) return hx::Fail(address.error());

  hx::http::TlsFiles files{certFile_, certKey_};
  std::shared_ptr<hx::http::Server> srv = hx::http::MakeServer(hasTLS_ ? &files : nullptr);
  if (!srv) {
    return hx::Fail(hx::kInvalidArgument, "load TLS certificate " + certFile_ + " and key " +
                                              certKey_ + ": unreadable or invalid");
  }

  const hx::log::Logger base = logger_;
  hx::http::InstallMiddleware(
      *srv, {.basic_auth_header = {},
             // A logger that carries the request's id.
             .on_request =
                 [base](const std::string& id) {
                   tLogger.Get() = base.With({{"request-id", id}});
                 },
             .on_fault =
                 [](const hx::http::Request& req, const std::optional<std::string>& what) {
                   RequestLogger().Error("Request handler failed",
                                         {{"path", req.path},
                                          {"error", what.value_or("unknown fault")}});
                 },
             .access_log =
                 [](const hx::http::Request& req, const hx::http::Response& res,
                    std::chrono::steady_clock::duration latency) {
                   RequestLogger().Info("Request served", {{"method", req.method},
                                                           {"path", req.path},
                                                           {"status", res.status},
                                                           {"client", req.remote_addr},
                                                           {"latency", latency}});
                 }});

  std::set<std::string> paths;
  for (const auto& route : router_.Routes()) {
    const std::string pattern = RegexEscape(route.path);
    if (route.method == "GET") {
      paths.insert(route.path);
      srv->Get(pattern, route.handler);
    } else if (route.method == "POST") {
      srv->Post(pattern, route.handler);
    } else if (route.method == "PATCH") {
      srv->Patch(pattern, route.handler);
    }
  }
  // A path with its trailing slash added or removed redirects to the registered one.
  for (const auto& path : paths) {
    std::string other = path.size() > 1 && path.back() == '/' ? path.substr(0, path.size() - 1)
                                                               : path + "/";
    if (paths.count(other) || other.empty()) continue;
    srv->Get(RegexEscape(other), [path](const hx::http::Request& req, hx::http::Response& res) {
      std::string target = path;
      if (!req.params.empty()) {
        target += "?" + hx::http::QueryText(req.params);
      }
      res.set_redirect(target, 301);
    });
  }

  auto port = base_.Bind(srv, host_);
  if (!port) return hx::Fail(port.error());
  if (*port == 0) return {};  // shut down before it started
  if (hasTLS_) {
    logger_.Info("[Web] Starting server with TLS enabled", {{"host", host_}});
  } else {
    logger_.Info("[Web] Starting http server", {{"host", host_}});
  }
  if (!base_.Serve()) return hx::Fail(hx::kIO, "serve " + host_ + ": server failed");
  return {};
}

hx::Status Web::Shutdown() {
  base_.Stop();
  return {};
}

}  // namespace hx::scanner::management
