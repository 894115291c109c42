// A loopback web front end for end-to-end tests, built as a system plug-in ("core.dll" when the
// test installs it so). Its service "corehttpservice" serves HTTP on 127.0.0.1 at the setting
// "HttpPort" and turns each request for /op/<operation> into the message the web interface
// sends the user manager:
//   - operation <operation> to "UserManager", from "corehttpservice";
//   - the query text in section "HTTPRequest", field "HTTPRequest", the client's address in
//     "HTTPHostIP", the body as the message's raw data;
//   - the key of the interface (source 70, location local) with the owner's role when the
//     request's cookie AUTH_COOKIE holds the security token that the user manager handed over at
//     start-up ("MO_SET_ENV", section "MS_ENV_SECURITY", field "S_TOKEN"), no role otherwise;
//   - a token of the sync proxy, on which it waits for the answer (30 seconds at most, then 504).
// The answer's bytes are the reply's body, its "Content-Type" the reply's type. An answer whose
// "HTTPResponse" section says AUTH_COOKIE "SET" sets the cookie AUTH_COOKIE to its
// "AUTH_COOKIE_TOKEN"; "CLEAR" empties the cookie.
#include <Poco/AutoPtr.h>
#include <Poco/ClassLibrary.h>
#include <httplib.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/data/auth_key.h"
#include "platform/data/message.h"
#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"
#include "platform/system/dispatcher.h"
#include "platform/system/service.h"
#include "platform/system/sync_proxy_service.h"
#include "platform/util/message_util.h"

namespace {

using Nelvor::Data::AuthKey;
using Nelvor::Data::Message;
using Nelvor::Data::VariantField;

// A text field of the row, empty when absent or not a text.
std::string textOf(Nelvor::Data::VariantRow& row, const std::string& name) {
  Nelvor::Data::VariantField* field = row.find(name);
  if (!field) return "";
  const auto* text = std::get_if<std::string>(&field->getImpl());
  return text ? *text : "";
}

class FrontEnd : public Nelvor::System::Service {
 public:
  bool init(const std::string&) override { return true; }
  const std::string& name() const override { return name_; }

  bool startup(Nelvor::System::MessageDispatcher* dispatcher) override {
    dispatcher_ = dispatcher;
    registration_ = Nelvor::System::registerService(dispatcher, this);
    const int port = Nelvor::Settings()->getSetting("HttpPort").getInt();
    server_.Get(R"(/op/([A-Za-z_]+))", [this](const auto& req, auto& res) { serve(req, res); });
    server_.Post(R"(/op/([A-Za-z_]+))", [this](const auto& req, auto& res) { serve(req, res); });
    if (!server_.bind_to_port("127.0.0.1", port)) return false;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    return true;
  }

  bool shutdown() override {
    server_.stop();
    if (thread_.joinable()) thread_.join();
    if (dispatcher_ && registration_) dispatcher_->unRegisterMessageHandler(this);
    registration_.reset();
    return true;
  }

  void onMessage(const void*, std::shared_ptr<Message>& message) override {
    if (message->getOperation() != "MO_SET_ENV") return;
    std::lock_guard lock(mutex_);
    securityToken_ = textOf((*message)["MS_ENV_SECURITY"], "S_TOKEN");
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    auto message = Nelvor::Util::MessageUtil::createNewMessage("UserManager", req.matches[1]);
    message->setFromService(name_);
    std::string query;
    if (auto mark = req.target.find('?'); mark != std::string::npos)
      query = req.target.substr(mark + 1);
    (*message)["HTTPRequest"]["HTTPRequest"] = VariantField(query);
    (*message)["HTTPRequest"]["HTTPHostIP"] = VariantField(req.remote_addr);
    if (!req.body.empty()) message->setRawData(req.body.data(), req.body.size());
    message->setAuthKey(
        AuthKey(AuthKey::AUTH_SOURCE_UI,
                hasSession(req) ? AuthKey::AUTH_ROLE_OWNER : AuthKey::AUTH_ROLE_ANONYMOUS,
                AuthKey::AUTH_LOCATION_LOCAL, ""));

    auto token = Nelvor::SyncProxyService()->SyncProxyMessage(message);
    std::shared_ptr<Message> answer;
    for (int i = 0; i < 300 && !answer && !token->cancelled; ++i) {
      Poco::AutoPtr<Poco::Notification> item(token->answers.waitDequeueNotification(100));
      if (auto* work = dynamic_cast<Nelvor::System::MessageWorkNotification*>(item.get()))
        answer = work->message();
    }
    if (!answer) {
      res.status = 504;
      return;
    }
    std::string type = textOf((*answer)["HTTPResponse"], "Content-Type");
    const std::string cookie = textOf((*answer)["HTTPResponse"], "AUTH_COOKIE");
    if (cookie == "SET") {
      res.set_header("Set-Cookie",
                     "AUTH_COOKIE=" + textOf((*answer)["HTTPResponse"], "AUTH_COOKIE_TOKEN"));
    } else if (cookie == "CLEAR") {
      res.set_header("Set-Cookie", "AUTH_COOKIE=");
    }
    res.set_content(
        std::string(reinterpret_cast<const char*>(answer->getRawData()), answer->getRawDataLen()),
        type.empty() ? "text/xml" : type);
  }

  bool hasSession(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    return !securityToken_.empty() &&
           req.get_header_value("Cookie") == "AUTH_COOKIE=" + securityToken_;
  }

  std::string name_ = "corehttpservice";
  Nelvor::System::MessageDispatcher* dispatcher_ = nullptr;
  std::shared_ptr<Nelvor::System::MessageEventInfo> registration_;
  httplib::Server server_;
  std::thread thread_;
  std::mutex mutex_;
  std::string securityToken_;  // the owner's cookie value; empty until the user manager gave it
};

}  // namespace

POCO_BEGIN_MANIFEST(Nelvor::System::Service)
POCO_EXPORT_CLASS(FrontEnd)
POCO_END_MANIFEST

extern "C" {
__attribute__((visibility("default"))) const char* GetPluginName() { return "core"; }
__attribute__((visibility("default"))) const char* GetPluginDescription() {
  return "Loopback web front end";
}
__attribute__((visibility("default"))) const char* GetPluginVersion() { return "1.0.0.0"; }
__attribute__((visibility("default"))) const char* GetPluginType() { return "SystemPlugin"; }
__attribute__((visibility("default"))) const char* GetPluginURL() { return "/"; }
}
