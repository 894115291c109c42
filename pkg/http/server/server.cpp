#include "pkg/http/server/server.h"

#include <httplib.h>

#include <ctime>
#include <exception>
#include <thread>

#include "pkg/compat/compat.h"
#include "pkg/http/secret.h"
#include "pkg/uuid/uuid.h"

namespace hx::http {
namespace {

// What the pre-routing step leaves for the handler running on this thread.
struct RequestScope {
  std::string id;
  std::chrono::steady_clock::time_point started;
};
thread_local RequestScope tScope;

}  // namespace

std::unique_ptr<httplib::Server> MakeServer(const TlsFiles* tls) {
  std::unique_ptr<httplib::Server> srv;
  if (tls != nullptr) {
    auto https =
        std::make_unique<httplib::SSLServer>(tls->cert_file.c_str(), tls->key_file.c_str());
    if (!https->is_valid()) return nullptr;
    srv = std::move(https);
  } else {
    srv = std::make_unique<httplib::Server>();
  }
  srv->set_socket_options([](socket_t sock) { (void)RefuseSharedPort(sock); });
  return srv;
}

std::string BasicAuthHeader(const std::string& user, const std::string& password) {
  return httplib::make_basic_authentication_header(user, password).second;
}

void InstallMiddleware(httplib::Server& srv, Middleware m) {
  srv.set_pre_routing_handler([auth = m.basic_auth_header, on_request = m.on_request](
                                  const httplib::Request& req, httplib::Response& res) {
    tScope.started = std::chrono::steady_clock::now();
    tScope.id.clear();
    if (!auth.empty() && !ConstantTimeEquals(req.get_header_value("Authorization"), auth)) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"Authorization Required\"");
      return httplib::Server::HandlerResponse::Handled;
    }
    tScope.id = hx::NewUuid();
    if (on_request) on_request(tScope.id);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  srv.set_exception_handler([on_fault = m.on_fault](const httplib::Request& req,
                                                    httplib::Response& res, std::exception_ptr ep) {
    std::optional<std::string> what;
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    if (on_fault) on_fault(req, what);
    res.status = 500;
    res.set_content("", "text/plain");
  });
  if (m.access_log) {
    srv.set_logger([log = m.access_log](const httplib::Request& req, const httplib::Response& res) {
      log(req, res, std::chrono::steady_clock::now() - tScope.started);
    });
  }
}

const std::string& RequestId() { return tScope.id; }

std::string AccessLogLine(std::string_view tag, const httplib::Request& req,
                          const httplib::Response& res) {
  const std::time_t now = std::time(nullptr);
  const std::tm tm = compat::LocalTime(now);
  char when[32];
  std::strftime(when, sizeof when, "%Y/%m/%d - %H:%M:%S", &tm);
  return "[" + std::string(tag) + "] " + when + " | " + std::to_string(res.status) + " | " +
         req.remote_addr + " | " + req.method + " \"" + req.path + "\"\n";
}

hx::Result<int> Base::Bind(std::shared_ptr<httplib::Server> srv, const std::string& host_port) {
  auto address = SplitHostPort(host_port);
  if (!address) return hx::Fail(address.error());
  std::lock_guard lock(mu_);
  if (stopped_) return 0;
  const int port = address->port == 0
                       ? srv->bind_to_any_port(address->host)
                       : (srv->bind_to_port(address->host, address->port) ? address->port : -1);
  if (port <= 0) return hx::Fail(BindFailure(host_port));
  port_ = port;
  srv_ = std::move(srv);
  return port;
}

bool Base::Serve() {
  std::shared_ptr<httplib::Server> srv;
  {
    std::lock_guard lock(mu_);
    srv = srv_;
  }
  const bool served = srv != nullptr && srv->listen_after_bind();
  std::lock_guard lock(mu_);
  done_ = true;
  return served || stopped_;
}

void Base::Stop() {
  std::shared_ptr<httplib::Server> srv;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    srv = srv_;
  }
  if (!srv) return;
  // A stop before the server has started its accept loop would be lost: wait for the loop (or
  // for Serve to have given up) first. The gap is a few instructions long.
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (done_) return;
    }
    if (srv->is_running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  srv->stop();
}

bool Base::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

int Base::Port() const {
  std::lock_guard lock(mu_);
  return port_;
}

}  // namespace hx::http
