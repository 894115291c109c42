#include "pkg/http/server/server.h"

#include <ctime>
#include <exception>
#include <fstream>
#include <iterator>
#include <thread>

#include "pkg/compat/compat.h"
#include "os/thread_slot.h"
#include "pkg/http/secret.h"
#include "pkg/quote/quote.h"
#include "pkg/uuid/uuid.h"

namespace hx::http {
namespace {

// What the pre-routing step leaves for the handler running on this thread.
struct RequestScope {
  std::string id;
  std::chrono::steady_clock::time_point started;
};
os::PerThread<RequestScope> tScope;

}  // namespace

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(compat::Utf8Path(path), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

std::unique_ptr<Server> MakeServer(const TlsFiles* tls, ServerLimits limits) {
  auto srv = std::make_unique<Server>(limits);
  if (tls != nullptr) {
    auto cert = ReadWholeFile(tls->cert_file);
    auto key = ReadWholeFile(tls->key_file);
    if (!cert || !key || !srv->UseTls(*cert, *key)) return nullptr;
  }
  return srv;
}

std::string BasicAuthHeader(const std::string& user, const std::string& password) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string in = user + ":" + password;
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return "Basic " + out;
}

void InstallMiddleware(Server& srv, Middleware m) {
  // Who calls is checked on the head, before a body is read; the access log's latency of a
  // refused request runs from there.
  srv.set_admission_handler([auth = m.basic_auth_header](const Request& req, Response& res) {
    tScope.Get().started = std::chrono::steady_clock::now();
    if (!auth.empty() && !ConstantTimeEquals(req.get_header_value("Authorization"), auth)) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"Authorization Required\"");
      return Server::HandlerResponse::Handled;
    }
    return Server::HandlerResponse::Unhandled;
  });
  srv.set_pre_routing_handler([on_request = m.on_request](const Request&, Response&) {
    RequestScope& scope = tScope.Get();
    scope.started = std::chrono::steady_clock::now();
    scope.id = hx::NewUuid();
    if (on_request) on_request(scope.id);
    return Server::HandlerResponse::Unhandled;
  });
  srv.set_exception_handler(
      [on_fault = m.on_fault](const Request& req, Response& res, std::exception_ptr ep) {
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
    srv.set_logger([log = m.access_log](const Request& req, const Response& res) {
      log(req, res, std::chrono::steady_clock::now() - tScope.Get().started);
    });
  }
}

const std::string& RequestId() { return tScope.Get().id; }

std::string AccessLogLine(std::string_view tag, const Request& req, const Response& res) {
  const std::time_t now = std::time(nullptr);
  const std::tm tm = compat::LocalTime(now);
  char when[32];
  std::strftime(when, sizeof when, "%Y/%m/%d - %H:%M:%S", &tm);
  return "[" + std::string(tag) + "] " + when + " | " + std::to_string(res.status) + " | " +
         req.remote_addr + " | " + req.method + " " + hx::Quote(req.path) + "\n";
}

}  // namespace hx::http
