/*
 * Answers GET requests with a canned body on a loopback port and points the proxy settings at that
 * port. Server threads log the request targets and the test reads them through targets(), with
 * mutex_ between them.
 */
#include "platform/testing/http_proxy.h"

#include <httplib.h>

#include "platform/data/variant.h"
#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"

namespace hx::testing {

RecordingProxy::RecordingProxy(std::string body, std::string contentType)
    : server_(std::make_unique<httplib::Server>()) {
  server_->Get(".*", [this, body = std::move(body), contentType = std::move(contentType)](
                         const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex_);
      targets_.push_back(req.target);
    }
    res.set_content(body, contentType.c_str());
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  // The wait below matters for the destructor: httplib's stop() has no effect on a server that is
  // not yet running, and join() would then hang.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
  auto& configEx = *Nelvor::Settings()->getConfigEx();
  configEx.setValue("HTTPProxyHost", Nelvor::Data::VariantField(std::string("127.0.0.1")));
  configEx.setValue("HTTPProxyPort", Nelvor::Data::VariantField(port_));
}

RecordingProxy::~RecordingProxy() {
  // Cleared before the server stops, so that later requests are not sent to a closed port.
  Nelvor::Settings()->getConfigEx()->setValue("HTTPProxyHost",
                                              Nelvor::Data::VariantField(std::string("")));
  server_->stop();
  thread_.join();
}

std::vector<std::string> RecordingProxy::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

}  // namespace hx::testing
