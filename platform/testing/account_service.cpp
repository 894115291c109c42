#include "platform/testing/account_service.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"

namespace hx::testing {

namespace {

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

FakeAccountService::FakeAccountService(Cert cert) {
  auto made = hx::testenv::TestCerts::Make(dir_.path());
  if (!made) {
    ADD_FAILURE() << "account service certificates: " << made.error();
    return;
  }
  certs_ = *made;
  const auto& files = presented(certs_, cert);
  server_ = std::make_unique<LoopbackServer>(
      std::make_unique<httplib::SSLServer>(files.cert.c_str(), files.key.c_str()),
      [this](const Request& request) { return answer(request); }, "account service");
}

FakeAccountService::~FakeAccountService() { server_.reset(); }

int FakeAccountService::port() const { return server_ ? server_->port() : 0; }

std::string FakeAccountService::url() const {
  return "https://localhost:" + std::to_string(port()) + kPath;
}

void FakeAccountService::install() {
  baseURL_.reset();
  baseURL_ = std::make_unique<ScopedBaseURL>(url());
  trust_.reset();
  trust_ = std::make_unique<ScopedCertFile>(certs_.ca.cert);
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

}  // namespace hx::testing
