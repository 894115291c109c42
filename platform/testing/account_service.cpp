#include "platform/testing/account_service.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>

#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"
#include "platform/util/http.h"

namespace hx::testing {

namespace {

// A silent reply never outlasts this, whatever the client does.
constexpr std::chrono::seconds kSilenceLimit(60);

// The settings' config.xml row with DSBaseURL replaced.
class ConfigWithBaseURL : public Nelvor::Misc::Config {
 public:
  ConfigWithBaseURL(const Nelvor::Misc::Config& base, const std::string& url) : Config(base) {
    std::unique_lock lock(mutex_);
    row_["DSBaseURL"] = Nelvor::Data::VariantField(url);
  }
};

const hx::testenv::CertFiles& presented(const hx::testenv::TestCerts& certs,
                                        FakeAccountService::Cert cert) {
  switch (cert) {
    case FakeAccountService::Cert::kSelfSigned:
      return certs.self_signed;
    case FakeAccountService::Cert::kOtherSigned:
      return certs.other_signed;
    case FakeAccountService::Cert::kWrongHost:
      return certs.wrong_host;
    case FakeAccountService::Cert::kExpired:
      return certs.expired;
    case FakeAccountService::Cert::kServer:
      break;
  }
  return certs.server;
}

}  // namespace

ScopedBaseURL::ScopedBaseURL(const std::string& url) : saved_(Nelvor::Settings()->getConfig()) {
  Nelvor::Settings()->getConfig() = std::make_shared<ConfigWithBaseURL>(*saved_, url);
}

ScopedBaseURL::~ScopedBaseURL() { Nelvor::Settings()->getConfig() = saved_; }

std::string FakeAccountService::Request::field(const std::string& name) const {
  auto it = fields.find(name);
  return it == fields.end() ? std::string() : it->second;
}

FakeAccountService::Reply FakeAccountService::Reply::envelope(const std::string& type, int result,
                                                              const std::string& message) {
  Reply reply;
  reply.body = Nelvor::Util::HTTP::getXMLResult(type, result, message);
  return reply;
}

FakeAccountService::Reply FakeAccountService::Reply::httpStatus(int code, const std::string& body) {
  Reply reply;
  reply.status = code;
  reply.body = body;
  reply.contentType = "text/html";
  return reply;
}

FakeAccountService::Reply FakeAccountService::Reply::text(const std::string& body,
                                                          const std::string& contentType) {
  Reply reply;
  reply.body = body;
  reply.contentType = contentType;
  return reply;
}

FakeAccountService::Reply FakeAccountService::Reply::silence() {
  Reply reply;
  reply.silent = true;
  return reply;
}

FakeAccountService::FakeAccountService(Cert cert) {
  auto made = hx::testenv::TestCerts::Make(dir_.path());
  if (!made) {
    ADD_FAILURE() << "account service certificates: " << made.error();
    return;
  }
  certs_ = *made;
  const auto& files = presented(certs_, cert);
  server_ = std::make_unique<httplib::SSLServer>(files.cert.c_str(), files.key.c_str());
  if (!server_->is_valid()) {
    ADD_FAILURE() << "account service: TLS server not valid";
    server_.reset();
    return;
  }
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    Request request{.method = req.method,
                    .target = req.target,
                    .path = req.path,
                    .contentType = req.get_header_value("Content-Type"),
                    .body = req.body,
                    .fields = {}};
    for (const auto& [name, value] : req.params) request.fields.emplace(name, value);
    Reply reply = answer(request);
    if (reply.silent) {
      holdSilently();
      res.status = 503;
      return;
    }
    res.status = reply.status;
    res.set_content(reply.body, reply.contentType.c_str());
  };
  server_->Get(".*", serve);
  server_->Post(".*", serve);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    ADD_FAILURE() << "account service: no loopback port";
    port_ = 0;
    server_.reset();
    return;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
}

FakeAccountService::~FakeAccountService() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  released_.notify_all();
  if (server_) {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  baseURL_.reset();
  if (installed_) {
    if (savedCertFile_) {
      ::setenv("SSL_CERT_FILE", savedCertFile_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }
}

std::string FakeAccountService::url() const {
  return "https://localhost:" + std::to_string(port_) + kPath;
}

void FakeAccountService::install() {
  if (!installed_) {
    if (const char* file = std::getenv("SSL_CERT_FILE")) savedCertFile_ = file;
    installed_ = true;
  }
  baseURL_.reset();
  baseURL_ = std::make_unique<ScopedBaseURL>(url());
  ::setenv("SSL_CERT_FILE", certs_.ca.cert.c_str(), 1);
}

void FakeAccountService::reply(const std::string& op, const Reply& reply) { replies(op, {reply}); }

void FakeAccountService::replies(const std::string& op, std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  scripts_[op] = Script{.replies = std::move(replies), .next = 0, .handler = {}};
}

void FakeAccountService::handle(const std::string& op, Handler handler) {
  std::lock_guard lock(mutex_);
  scripts_[op] = Script{.replies = {}, .next = 0, .handler = std::move(handler)};
}

std::vector<FakeAccountService::Request> FakeAccountService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<FakeAccountService::Request> FakeAccountService::requests(const std::string& op) const {
  std::vector<Request> out;
  for (auto& request : requests()) {
    if (request.op() == op) out.push_back(std::move(request));
  }
  return out;
}

void FakeAccountService::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

FakeAccountService::Reply FakeAccountService::answer(const Request& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (request.path != kPath) return Reply::httpStatus(404, "Not Found");
    auto it = scripts_.find(request.op());
    if (it == scripts_.end()) return Reply::httpStatus(404, "Unknown operation");
    Script& script = it->second;
    if (!script.handler) {
      if (script.replies.empty()) return Reply::httpStatus(404, "Unknown operation");
      const Reply& reply = script.replies[script.next];
      if (script.next + 1 < script.replies.size()) ++script.next;
      return reply;
    }
    handler = script.handler;
  }
  return handler(request);
}

void FakeAccountService::holdSilently() {
  std::unique_lock lock(mutex_);
  released_.wait_for(lock, kSilenceLimit, [this] { return stopping_; });
}

}  // namespace hx::testing
