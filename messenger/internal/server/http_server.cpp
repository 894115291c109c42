/*
 * Serves the messenger's HTTP API: it takes events as JSON, lists the networks and tells how far
 * an event has got. Start() configures and binds the server, Serve() then runs it, and Stop() ends
 * it. A request is judged on its head first, by rate limit, path, token, address and method, and
 * only an admitted one reaches a handler. Posting an event saves a request token, hands the
 * storing to submit_ and answers with that token; the background job moves the token's status on
 * in the shared token storage, where the token route reads it.
 */
#include "messenger/internal/server/http_server.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "messenger/internal/logging.h"
#include "messenger/pkg/util/util.h"
#include "proto/pb/plain_json.h"

namespace hx::messenger::server {
namespace {

// An array and not a pointer, because the route table takes its length with std::size, which
// counts the closing NUL too.
constexpr char kPrefix[] = "/api/v1/";

// The erase matters after RateLimitHeaders() has run: the response then already carries the JSON
// content type, which would be wrong for this plain text.
void PlainError(hx::http::Response& res, int status, const std::string& message) {
  res.status = status;
  res.headers.erase("Content-Type");
  res.set_header("Content-Type", "text/plain; charset=utf-8");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.body = message + "\n";
}

// Handlers' own answers keep the JSON content type that the rate limit set.
void Reply(hx::http::Response& res, int status, std::string body) {
  res.status = status;
  res.body = std::move(body);
}

// For log lines only: "::1" with port 5000 becomes "[::1]:5000", as the colons of an IPv6 address
// would otherwise run into the port. The allow-list is checked against the bare remote_addr.
std::string ClientAddress(const hx::http::Request& req) {
  if (req.remote_addr.find(':') != std::string::npos) {
    return "[" + req.remote_addr + "]:" + std::to_string(req.remote_port);
  }
  return req.remote_addr + ":" + std::to_string(req.remote_port);
}

// The certificate chain and key (PEM) of the files; kNotFound for either that cannot be read.
hx::Result<std::pair<std::string, std::string>> ReadCertificateFiles(const std::string& cert_file,
                                                                     const std::string& key_file) {
  std::pair<std::string, std::string> pem;
  // The certificate is read first, so it is the one named when both are unreadable. An empty path
  // counts as unreadable, which makes a configuration with just one of the two files an error.
  for (auto [path, out] : {std::pair{&cert_file, &pem.first}, {&key_file, &pem.second}}) {
    auto text = path->empty() ? std::nullopt : hx::http::ReadWholeFile(*path);
    if (!text) return hx::Fail(hx::kNotFound, "open " + *path + ": no such file or unreadable");
    *out = std::move(*text);
  }
  return pem;
}

// What one connection may cost: events of up to kMaxBodyBytes, with time to send one; bodies of
// kBodyBudget in flight at once. The program's other listener is the gRPC server.
hx::http::ServerLimits Limits() {
  hx::http::ServerLimits limits;
  limits.reader.max_body = kMaxBodyBytes;
  limits.request_timeout = std::chrono::seconds(120);
  limits.write_timeout = std::chrono::seconds(30);
  limits.body_budget = kBodyBudget;
  limits.listeners = 2;
  return limits;
}

}  // namespace

// May run twice for one request, at admission and before routing. The content type doubles as the
// mark that the headers are there, so a second run on the same response adds nothing, while a
// fresh response gets them all.
void HttpApi::RateLimitHeaders(hx::http::Response& res) const {
  if (res.has_header("Content-Type")) return;  // set on this response already
  res.set_header("Content-Type", "application/json");
  // A threshold of 0 sets no limit: then no header claims one.
  if (config_.server.http.threshold > 0)
    res.set_header("X-RateLimit-Limit", std::to_string(config_.server.http.threshold));
}

// The bucket starts full and holds two seconds' worth: a rate of 100 allows a burst of 200
// requests, then 100 per second.
TokenBucket::TokenBucket(int64_t rate, Clock::time_point now)
    : rate_(static_cast<double>(rate)), capacity_(2.0 * static_cast<double>(rate)),
      tokens_(capacity_), last_(now) {}

// Refills for the time since the last call, then takes one token if a whole one is there. At rate
// 10, with the bucket at 0, a call 150 ms later finds 1.5 tokens, passes and leaves 0.5; another
// at the same instant is refused.
bool TokenBucket::Take(Clock::time_point now) {
  if (rate_ <= 0) return true;  // no limit configured
  std::lock_guard lock(mu_);
  // Threads can reach the lock in another order than they read the clock. An older time must not
  // count as a negative refill, nor move last_ back, which would credit the same interval twice.
  if (now > last_) {
    tokens_ = std::min(capacity_, tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
    last_ = now;
  }
  // A refused call takes nothing, so a client that keeps hammering does not push the bucket below
  // zero and delay its recovery.
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

// Has three outcomes: a bound server, an error, or a successful result holding nullptr when HTTP
// is not configured. Callers must test the pointer as well as the result. Binding happens here, so
// a bad address or certificate shows before Serve() is called.
hx::Result<std::unique_ptr<HttpApi>> HttpApi::Start(const config::Config& config,
                                                     std::shared_ptr<storage::StorageManager> sm,
                                                     std::shared_ptr<storage::TokenStorage> tokens,
                                                     Submit submit) {
  if (config.server.http.addr.empty()) {
    logging::Warn("HTTP server address not set and will not be started", {});
    return nullptr;
  }
  // The value "sample" counts as no token: the API stays off, without an error, so that the
  // program can go on without it.
  if (config.server.http.auth.token == "sample") {
    logging::Warn("HTTP server authentication token not set and will not be started", {});
    logging::Warn("Generate a valid token using 'HX-EventAPI util token' command", {});
    return nullptr;
  }
  // A caller may bring its own token storage; the memcached one is built only when none is given.
  if (!tokens) {
    auto made = storage::NewMemcacheTokenStorage(config);
    if (!made) {
      logging::Error("failed to create token storage", {{"error", made.error().message()}});
      return hx::Fail(made.error());
    }
    tokens = std::move(*made);
  }
  auto api = std::unique_ptr<HttpApi>(new HttpApi());
  // This is a copy, so later changes to the caller's configuration do not reach the running API.
  // The handlers capture this pointer, so the object has to stay at its heap address while the
  // server runs.
  api->config_ = config;
  api->sm_ = std::move(sm);
  api->tokens_ = std::move(tokens);
  api->submit_ = std::move(submit);
  api->bucket_ = std::make_unique<TokenBucket>(config.server.http.threshold);

  api->server_ = std::make_unique<hx::http::Server>(Limits());
  const auto& cert = config.server.cert;
  // Either path alone asks for TLS; ReadCertificateFiles() then fails on the empty one, so half a
  // configuration does not fall back to plain HTTP.
  if (!cert.cert_file.empty() || !cert.key_file.empty()) {
    auto pem = ReadCertificateFiles(cert.cert_file, cert.key_file);
    if (!pem) return hx::Fail(pem.error());
    logging::Debug("TLS credentials loaded for HTTP server", {});
    if (!api->server_->UseTls(pem->first, pem->second)) {
      return hx::Fail(hx::kInvalidArgument, "tls: failed to load key pair");
    }
  }
  api->Routes();

  const std::string& addr = config.server.http.addr;
  // The last colon splits host from port, so an IPv6 host keeps its own: "[::1]:8080" gives
  // "[::1]", then "::1" without the brackets, and 8080. ":8080" leaves the host empty, which means
  // all IPv4 interfaces.
  auto colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? addr : addr.substr(0, colon);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  // Stays -1 when there is no colon or when stoi throws, as it does on "localhost:" or
  // "localhost:http"; the range check below then reports both.
  int port = -1;
  try {
    port = colon == std::string::npos ? -1 : std::stoi(addr.substr(colon + 1));
  } catch (const std::exception&) {
  }
  if (port < 0 || port > 65535) return hx::Fail(hx::kInvalidArgument, "listen tcp " + addr + ": bad port");
  // Port 0 asks the system for a free port, and port_ keeps the one it gave. A fixed port that
  // cannot be bound sets port_ to -1, so one test covers both ways of failing.
  api->port_ = port == 0 ? api->server_->bind_to_any_port(host) : port;
  if (port != 0 && !api->server_->bind_to_port(host, port)) api->port_ = -1;
  if (api->port_ <= 0) return hx::Fail(hx::kUnavailable, "listen tcp " + addr + ": cannot bind");
  return api;
}

HttpApi::~HttpApi() { Stop(); }

// Relies on Start() having bound the port; it only begins to accept on it.
hx::Status HttpApi::Serve() {
  if (!server_->listen_after_bind()) return hx::Fail(hx::kUnavailable, "http: server closed");
  return {};
}

void HttpApi::Stop() {
  // The destructor calls this too, and it can meet an object whose server was not created yet.
  if (server_) server_->stop();
}

void HttpApi::Routes() {
  // The whole pipeline before the handlers looks at the head only: it runs as soon as the head
  // is in, and a refused request's body is never read.
  server_->set_admission_handler([this](const hx::http::Request& req, hx::http::Response& res) {
    // Rate limit: before everything else, so refused requests use up tokens too.
    if (!bucket_->Take()) {
      logging::Error("Too many requests", {{"ip", ClientAddress(req)}});
      // One second is enough for any threshold: the smallest, 1, refills one whole token in that
      // time.
      res.set_header("Retry-After", "1");
      PlainError(res, 429, "Too Many Requests");
      return hx::http::Server::HandlerResponse::Handled;
    }
    // From here on the refusals carry the limit header as well; the 429 above goes out without it.
    RateLimitHeaders(res);

    // Prefix routing.
    if (req.path == "/api/v1") {
      // The bare prefix lacks the closing slash that the next test needs, so it is redirected
      // first. A path such as "/api/v1x" gets 404.
      res.status = 301;
      res.set_header("Location", kPrefix);
      return hx::http::Server::HandlerResponse::Handled;
    }
    if (req.path.rfind(kPrefix, 0) != 0) {
      PlainError(res, 404, "404 page not found");
      return hx::http::Server::HandlerResponse::Handled;
    }

    // Authentication.
    std::string header = req.get_header_value("Authorization");
    // "bearer " takes 7 characters, so 8 is the least that leaves room for a token. The check also
    // keeps both substr calls below within the header.
    if (header.size() < 8) {
      logging::Error("Invalid API token", {});
      PlainError(res, 400, "Bad Request");
      return hx::http::Server::HandlerResponse::Handled;
    }
    // The scheme is compared without regard to case: "Bearer abc" and "BEARER abc" both yield the
    // token "abc" from position 7.
    std::string scheme = header.substr(0, 6);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme != "bearer") {
      // The header may carry a secret in another scheme: none of it goes to the log.
      logging::Error("Invalid API token type", {});
      PlainError(res, 400, "Bad Request");
      return hx::http::Server::HandlerResponse::Handled;
    }
    if (auto ok = util::ValidateToken(header.substr(7), config_.server.http.auth.token); !ok) {
      logging::Error("Failed to validate token", {{"error", ok.error().message()}});
      PlainError(res, 401, "Unauthorized");
      return hx::http::Server::HandlerResponse::Handled;
    }
    // Without an allow-list the token alone decides. With one, a request whose address is unknown
    // is refused, since there is nothing to look up.
    if (config_.server.http.auth.ip_allowlist) {
      if (req.remote_addr.empty()) {
        logging::Error("Failed to get IP address", {{"error", "missing client address"}});
        PlainError(res, 403, "Forbidden");
        return hx::http::Server::HandlerResponse::Handled;
      }
      if (!util::ValidateIP(req.remote_addr, *config_.server.http.auth.ip_allowlist)) {
        logging::Error("Forbidden request", {{"ip", req.remote_addr}});
        PlainError(res, 403, "Forbidden");
        return hx::http::Server::HandlerResponse::Handled;
      }
    }

    // Route table: a known path with another method is 405 with the methods it takes.
    std::string rest = req.path.substr(std::size(kPrefix) - 2);  // keeps the leading "/"
    // This table must match the routes registered below: a handler without an entry here is not
    // reached, because admission answers 404 first. "/event/token/" is 13 characters long, so the
    // token entry needs at least one more and no further slash.
    const char* allow = nullptr;
    if (rest == "/event")
      allow = "POST";
    else if (rest == "/networks")
      allow = "GET, HEAD";
    else if (rest.rfind("/event/token/", 0) == 0 && rest.size() > 13 &&
             rest.find('/', 13) == std::string::npos)
      allow = "GET, HEAD";
    if (allow == nullptr) {
      PlainError(res, 404, "404 page not found");
      return hx::http::Server::HandlerResponse::Handled;
    }
    // Any entry other than "POST" is treated as a GET and HEAD route; a route taking other methods
    // needs a change here too.
    bool get_route = std::string(allow) != "POST";
    bool method_ok = get_route ? (req.method == "GET" || req.method == "HEAD") : req.method == "POST";
    if (!method_ok) {
      res.set_header("Allow", allow);
      PlainError(res, 405, "Method Not Allowed");
      return hx::http::Server::HandlerResponse::Handled;
    }
    return hx::http::Server::HandlerResponse::Unhandled;
  });
  // An admitted request's answer carries the rate limit's headers (its admission may have run
  // on another response, before the body came).
  server_->set_pre_routing_handler([this](const hx::http::Request&, hx::http::Response& res) {
    RateLimitHeaders(res);
    return hx::http::Server::HandlerResponse::Unhandled;
  });

  // The cheap checks come first, and a request token is made only for an event that can be stored.
  // The token must be saved as "received" before the job is submitted: saved later, it could
  // overwrite the status the job has already set, and the caller could ask for a token not yet
  // known.
  server_->Post("/api/v1/event", [this](const hx::http::Request& req, hx::http::Response& res) {
    if (!sm_->IsWriterHealthy()) return Reply(res, 500, "service is not healthy");
    std::string type = req.get_header_value("Content-Type");
    // The match is exact, so a value with parameters, such as "application/json; charset=utf-8",
    // gets 415.
    if (type != "application/json") {
      logging::Error("unsupported media type", {{"content-type", type}});
      return Reply(res, 415, "Unsupported Media Type");
    }
    // Shared, because the job may still need the event after this handler has returned.
    auto event = std::make_shared<event::Event>();
    if (auto parsed = hx::pb::ParsePlainJson(req.body, *event); !parsed) {
      logging::Error("failed to decode JSON", {{"error", parsed.error().message()}});
      // An event past the parser's limits is told apart from malformed JSON: 413 and not 400.
      if (hx::is(parsed.error(), hx::kLimitReached)) {
        return Reply(res, 413, "Request Entity Too Large");
      }
      return Reply(res, 400, "Bad Request");
    }
    if (event->network_id().empty()) {
      // Nothing could ever be stored for it: say so now rather than report it "completed".
      logging::Error("failed to decode JSON", {{"error", "missing network_id"}});
      return Reply(res, 400, "Bad Request");
    }
    std::string token = storage::NewRequestToken();
    if (auto set = tokens_->Set(token, "received"); !set) {
      logging::Error("failed to save request token", {{"error", set.error().message()}});
      return Reply(res, 500, "Internal Server Error");
    }
    // The job gets its own shares of both storages instead of this object, so it does not depend
    // on the HttpApi still being there when it runs.
    auto sm = sm_;
    auto tokens = tokens_;
    auto submitted = submit_([sm, tokens, token, event] {
      // The status is only a progress report: a failure to write it is logged and the event is
      // stored all the same.
      if (!tokens->Set(token, "processing")) {
        logging::Error("failed to update request token to processing", {});
      }
      // Returning here keeps "completed" from replacing "failed".
      if (auto stored = sm->StoreEvent(*event); !stored) {
        if (!tokens->Set(token, "failed")) logging::Error("failed to update request token to failed", {});
        logging::Error("failed to save event", {{"error", stored.error().message()}});
        return;
      }
      if (!tokens->Set(token, "completed")) {
        logging::Error("failed to update request token to completed", {});
      }
      logging::Debug("event processed", {{"event", event->ShortDebugString()}});
    });
    // When the job is not taken on, nothing else would move the token away from "received".
    if (!submitted) {
      tokens_->Set(token, "failed");
      return Reply(res, 500, "Internal Server Error");
    }
    logging::Debug("event received", {{"event", event->ShortDebugString()}});
    // A 200 means that the event was accepted, not that it is stored; the caller follows the rest
    // with the token.
    Reply(res, 200, "{\"token\":\"" + token + "\"}");
  });

  // Depends on the reader's health, where posting an event depends on the writer's. The ordered
  // JSON type keeps the keys in the order written here.
  server_->Get("/api/v1/networks", [this](const hx::http::Request&, hx::http::Response& res) {
    if (!sm_->IsReaderHealthy()) return Reply(res, 500, "service is not healthy");
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& n : sm_->ListNetworks()) {
      list.push_back({{"network_id", n.network_id},
                      {"tenant", n.tenant},
                      {"path", n.path},
                      {"sync_ts", n.sync_ts}});
    }
    Reply(res, 200, list.dump() + "\n");
  });

  // The one capture group is the token, matches[1]; it takes the same form that the route table
  // admits, one path segment that is not empty.
  server_->Get(R"(/api/v1/event/token/([^/]+))",
               [this](const hx::http::Request& req, hx::http::Response& res) {
                 std::string token = req.matches[1];
                 if (!storage::IsRequestToken(token)) {
                   // Never a token of ours, and not to be written into memcached's protocol.
                   logging::Error("failed to get token",
                                  {{"token", token}, {"error", "invalid token format"}});
                   return Reply(res, 400, "Bad Request");
                 }
                 auto [status, err] = tokens_->Get(token);
                 // Despite its name, err is true on success, so the negation is the failure case.
                 if (!err) {
                   logging::Error("failed to get token",
                                  {{"token", token}, {"error", err.error().message()}});
                   return Reply(res, 400, "Bad Request");
                 }
                 // The doubled braces make an object with one key, as in {"status":"received"},
                 // and not an array.
                 nlohmann::ordered_json body = {{"status", status}};
                 Reply(res, 200, body.dump() + "\n");
               });
}

}  // namespace hx::messenger::server
