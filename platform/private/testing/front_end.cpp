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
// The answer's bytes are the reply's body, its "Content-Type" the reply's type and its "Status"
// (when it has one) the reply's status. An answer whose "HTTPResponse" section says AUTH_COOKIE
// "SET" sets the cookie AUTH_COOKIE to its "AUTH_COOKIE_TOKEN"; "CLEAR" empties the cookie.
// A send-file answer (field "SEND_FILE") streams that file with its "Content-Disposition" and
// "Content-Type"; when the send has ended, "SEND_FILE_COMPLETE" with the path in "FILEPATH" goes
// to the service that "SEND_FILE_COMPLETE_SERVICE" names, with the owner's key.
//
// The outside services that the user manager hands requests to are stand-ins here, each
// recording what it receives ("/recorded/<service>" lists "<operation> <query>" a line each):
// "pelmora" and "sync" vouch for every guest request they get (posted back with "ALLOW" 1 in
// section "GUESTACCESS"); "CoreWorkserService" answers a picture request with the text
// "worker <operation>". HX_TEST_DRIVE_ROOT, when set, is the folder that stands for the drives.
#include <Poco/AutoPtr.h>
#include <Poco/ClassLibrary.h>
#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/data/auth_key.h"
#include "platform/data/message.h"
#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"
#include "platform/system/dispatcher.h"
#include "platform/system/service.h"
#include "platform/system/sync_proxy_service.h"
#include "platform/system/testing_service.h"
#include "platform/util/message_util.h"
#include "platform/util/path.h"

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

// A whole-number field of the row, `absent` when absent or not a number.
int numberOf(Nelvor::Data::VariantRow& row, const std::string& name, int absent) {
  Nelvor::Data::VariantField* field = row.find(name);
  if (!field) return absent;
  const auto* number = std::get_if<int>(&field->getImpl());
  return number ? *number : absent;
}

using Nelvor::System::testing::RecordingService;

class FrontEnd : public Nelvor::System::Service {
 public:
  bool init(const std::string&) override { return true; }
  const std::string& name() const override { return name_; }

  bool startup(Nelvor::System::MessageDispatcher* dispatcher) override {
    dispatcher_ = dispatcher;
    registration_ = Nelvor::System::registerService(dispatcher, this);
    if (const char* drives = std::getenv("HX_TEST_DRIVE_ROOT")) Nelvor::Util::setDriveRoot(drives);
    startStandIns();
    const int port = Nelvor::Settings()->getSetting("HttpPort").getInt();
    server_.Get(R"(/op/([A-Za-z_]+))", [this](const auto& req, auto& res) { serve(req, res); });
    server_.Get(R"(/recorded/([A-Za-z_]+))",
                [this](const auto& req, auto& res) { listRecorded(req, res); });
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
    for (auto& service : standIns_) service->shutdown();
    standIns_.clear();
    return true;
  }

  void onMessage(const void*, std::shared_ptr<Message>& message) override {
    if (message->getOperation() != "MO_SET_ENV") return;
    std::lock_guard lock(mutex_);
    securityToken_ = textOf((*message)["MS_ENV_SECURITY"], "S_TOKEN");
  }

 private:
  void startStandIns() {
    // The request itself goes back: a copy of a message leaves its key behind.
    auto vouch = [this](std::shared_ptr<Message>& request) {
      (*request)["GUESTACCESS"]["ALLOW"] = VariantField(1);
      request->setToService("UserManager");
      std::shared_ptr<Message> again = request;
      dispatcher_->postMessage(again);
    };
    addStandIn("pelmora", vouch);
    addStandIn("sync", vouch);
    addStandIn("CoreWorkserService", [this](std::shared_ptr<Message>& request) {
      auto answer = Nelvor::Util::MessageUtil::createNewMessage("SyncProxyService", "SYNC");
      (*answer)["SyncProxyService"]["Token"] = (*request)["SyncProxyService"]["Token"];
      const std::string text = "worker " + request->getOperation();
      answer->setRawData(text.data(), text.size());
      Nelvor::Util::MessageUtil::addHTTPResponse(answer, 200, "text/plain");
      dispatcher_->postMessage(answer);
    });
    for (auto& service : standIns_) service->startup(dispatcher_);
  }

  // A stand-in that notes each request as it arrives, then does `act` with it.
  void addStandIn(const std::string& name, std::function<void(std::shared_ptr<Message>&)> act) {
    auto service = std::make_unique<RecordingService>(name);
    recorded_[name];
    service->handler = [this, name, act](std::shared_ptr<Message>& request) {
      {
        std::lock_guard lock(mutex_);
        recorded_[name] +=
            request->getOperation() + " " + textOf((*request)["HTTPRequest"], "HTTPRequest") + "\n";
      }
      act(request);
    };
    standIns_.push_back(std::move(service));
  }

  void listRecorded(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    auto found = recorded_.find(req.matches[1]);
    if (found == recorded_.end()) {
      res.status = 404;
      return;
    }
    res.set_content(found->second, "text/plain");
  }

  // Streams the file that a send-file answer names; tells the completion service, if the answer
  // names one, once the send has ended.
  void sendFile(Nelvor::Data::VariantRow& response, httplib::Response& res) {
    const std::string path = textOf(response, "SEND_FILE");
    auto file = std::make_shared<std::ifstream>(Nelvor::Util::nativePath(path), std::ios::binary);
    std::error_code error;
    const auto size = std::filesystem::file_size(Nelvor::Util::nativePath(path), error);
    if (!*file || error) {
      res.status = 404;
      return;
    }
    res.set_header("Content-Disposition", textOf(response, "Content-Disposition"));
    const std::string completion = textOf(response, "SEND_FILE_COMPLETE_SERVICE");
    res.set_content_provider(
        static_cast<std::size_t>(size), textOf(response, "Content-Type"),
        [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          std::vector<char> buffer(std::min<std::size_t>(length, 64 * 1024));
          file->seekg(static_cast<std::streamoff>(offset));
          file->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
          if (file->gcount() <= 0) return false;
          return sink.write(buffer.data(), static_cast<std::size_t>(file->gcount()));
        },
        [this, path, completion](bool) {
          if (completion.empty()) return;
          auto done = Nelvor::Util::MessageUtil::createNewMessage(completion, "SEND_FILE_COMPLETE");
          done->setFromService(name_);
          (*done)["HTTPRequest"]["FILEPATH"] = VariantField(path);
          done->setAuthKey(AuthKey(AuthKey::AUTH_SOURCE_UI, AuthKey::AUTH_ROLE_OWNER,
                                   AuthKey::AUTH_LOCATION_LOCAL, ""));
          dispatcher_->postMessage(done);
        });
  }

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
    if (!textOf((*answer)["HTTPResponse"], "SEND_FILE").empty()) {
      sendFile((*answer)["HTTPResponse"], res);
      return;
    }
    std::string type = textOf((*answer)["HTTPResponse"], "Content-Type");
    res.status = numberOf((*answer)["HTTPResponse"], "Status", 200);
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
  std::vector<std::unique_ptr<RecordingService>> standIns_;
  std::map<std::string, std::string> recorded_;  // by stand-in: "<operation> <query>" lines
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
