#include "connector/testing/api_test_server.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>

#include "pkg/http/listen.h"

namespace Harbex::testing {

namespace {

// The name under which a multipart content type waits while the body is read raw.
constexpr char kHiddenContentType[] = "X-Test-Multipart-Content-Type";

// A held reply waits this long at most, so that a test that forgets to release ends anyway.
constexpr std::chrono::seconds kHoldLimit{60};

void sendReply(const ScriptedReply& reply, httplib::Response& res) {
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.headers.emplace(name, value);
  auto body = std::make_shared<std::string>(reply.body);
  if (reply.cutAfter) {
    const std::size_t cut = std::min(*reply.cutAfter, body->size());
    res.set_content_provider(body->size(), reply.contentType,
                             [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset < cut) sink.write(body->data() + offset, cut - offset);
                               return false;  // the connection closes before the end
                             });
    return;
  }
  if (reply.slowPiece > 0) {
    const std::size_t piece = reply.slowPiece;
    const auto pause = reply.slowPause;
    res.set_content_provider(
        body->size(), reply.contentType,
        [body, piece, pause](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          std::this_thread::sleep_for(pause);
          sink.write(body->data() + offset, std::min(piece, body->size() - offset));
          return true;
        });
    return;
  }
  if (reply.noContentLength) {
    res.set_content_provider(reply.contentType,
                             [body](std::size_t offset, httplib::DataSink& sink) {
                               if (offset < body->size()) {
                                 sink.write(body->data() + offset, body->size() - offset);
                               } else {
                                 sink.done();
                               }
                               return true;
                             });
    return;
  }
  res.set_content(*body, reply.contentType);
}

std::string fieldOf(const std::string& encoded, const std::string& name) {
  httplib::Params params;
  httplib::detail::parse_query_text(encoded, params);
  auto it = params.find(name);
  return it != params.end() ? it->second : std::string();
}

}  // namespace

void Gate::release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

bool Gate::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  ++waiters_;
  const bool released = cv_.wait_for(lock, limit, [this] { return released_; });
  --waiters_;
  return released;
}

bool Gate::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_ > 0;
}

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return {};
}

std::string RecordedRequest::param(const std::string& name) const {
  const auto query = target.find('?');
  if (query != std::string::npos) {
    std::string value = fieldOf(target.substr(query + 1), name);
    if (!value.empty()) return value;
  }
  return fieldOf(body, name);
}

ApiTestServer::ApiTestServer(ApiTestServerOptions options) {
  std::shared_ptr<httplib::Server> srv;
  if (options.setupTls) {
    auto setup = options.setupTls;
    auto https = std::make_shared<httplib::SSLServer>(
        [setup](SSL_CTX& ctx) { return setup(static_cast<void*>(&ctx)); });
    if (!https->is_valid()) return;
    srv = https;
    tls_ = true;
  } else if (options.tls) {
    auto https = std::make_shared<httplib::SSLServer>(options.tls->cert_file.c_str(),
                                                      options.tls->key_file.c_str());
    if (!https->is_valid()) return;
    srv = https;
    tls_ = true;
  } else {
    srv = std::make_shared<httplib::Server>();
  }
  srv->set_socket_options([](socket_t sock) { (void)hx::http::RefuseSharedPort(sock); });

  auto serve = [this](const httplib::Request& req, httplib::Response& res, std::string body) {
    RecordedRequest recorded{.method = req.method,
                             .target = req.target,
                             .path = req.path,
                             .version = req.version,
                             .headers = {},
                             .body = std::move(body)};
    for (const auto& [name, value] : req.headers) {
      recorded.headers.emplace(name == kHiddenContentType ? "Content-Type" : name, value);
    }
    auto reply = answerFor(recorded);
    if (!reply) {
      res.status = 404;
      return;
    }
    if (reply->delay.count() > 0) std::this_thread::sleep_for(reply->delay);
    if (reply->hold) reply->hold->wait(kHoldLimit);
    sendReply(*reply, res);
  };
  srv->Get(".*", [serve](const httplib::Request& req, httplib::Response& res) {
    serve(req, res, req.body);
  });
  // The HTTP library would parse a multipart body itself and hand over only its parts: its
  // content type is hidden from the library until the handler has read the raw bytes.
  srv->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    if (req.is_multipart_form_data()) {
      auto& headers = const_cast<httplib::Request&>(req).headers;
      const auto type = headers.find("Content-Type");
      std::string value = type->second;
      headers.erase(type);
      headers.emplace(kHiddenContentType, std::move(value));
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto withBody = [serve](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
    std::string body;
    const bool whole = reader([&body](const char* data, std::size_t size) {
      body.append(data, size);
      return true;
    });
    if (!whole) {
      res.status = 400;  // the body ended before its length: no request to record
      return;
    }
    serve(req, res, std::move(body));
  };
  srv->Post(".*", withBody);
  srv->Put(".*", withBody);
  srv->Patch(".*", withBody);
  srv->Delete(".*", withBody);

  auto port = base_.Bind(srv, options.host + ":" + std::to_string(options.port));
  if (!port || *port <= 0) return;
  port_ = *port;
  thread_ = std::thread([this] { base_.Serve(); });
}

ApiTestServer::~ApiTestServer() { stop(); }

void ApiTestServer::stop() {
  {
    std::lock_guard lock(mu_);
    for (auto& gate : gates_) gate->release();
  }
  base_.Stop();
  if (thread_.joinable()) thread_.join();
}

std::string ApiTestServer::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void ApiTestServer::reply(const std::string& path, ScriptedReply reply) {
  replies(path, {std::move(reply)});
}

void ApiTestServer::replies(const std::string& path, std::vector<ScriptedReply> replies) {
  std::lock_guard lock(mu_);
  for (const auto& r : replies) {
    if (r.hold) gates_.push_back(r.hold);
  }
  routes_[path] = Route{.sequence = std::move(replies), .next = 0, .handler = {}};
}

void ApiTestServer::handle(const std::string& path, ReplyHandler handler) {
  std::lock_guard lock(mu_);
  routes_[path] = Route{.sequence = {}, .next = 0, .handler = std::move(handler)};
}

std::optional<ScriptedReply> ApiTestServer::answerFor(const RecordedRequest& request) {
  ReplyHandler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    auto it = routes_.find(request.path);
    if (it == routes_.end()) return std::nullopt;
    Route& route = it->second;
    if (!route.handler) {
      if (route.sequence.empty()) return std::nullopt;
      ScriptedReply reply = route.sequence[std::min(route.next, route.sequence.size() - 1)];
      if (route.next < route.sequence.size()) ++route.next;
      return reply;
    }
    handler = route.handler;
  }
  ScriptedReply reply = handler(request);
  if (reply.hold) {
    std::lock_guard lock(mu_);
    gates_.push_back(reply.hold);
  }
  return reply;
}

std::vector<RecordedRequest> ApiTestServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> ApiTestServer::requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> found;
  for (const auto& r : requests_) {
    if (r.path == path) found.push_back(r);
  }
  return found;
}

std::string CommandReply(const std::string& result, const std::string& message,
                         const std::string& type) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><commands><command><type>" + type +
         "</type><result>" + result + "</result><message>" + message +
         "</message></command></commands>";
}

std::string StatusReply(const std::vector<std::string>& osValues) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><commands>";
  for (const auto& os : osValues) {
    xml += "<status><version>20.2</version>";
    if (!os.empty()) xml += "<OS>" + os + "</OS>";
    xml += "</status>";
  }
  return xml + "</commands>";
}

std::string NtfsCheckReply() {
  return "<ntfscheck><result><perm></perm><status>ok</status><version>19.1</version></result>"
         "</ntfscheck>";
}

}  // namespace Harbex::testing
