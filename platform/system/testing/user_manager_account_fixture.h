// system/testing/user_manager_account_fixture.h: a started user manager in a scratch
// application root, for the tests of its account operations.
//
// The real dispatcher carries the requests, with the real timer and event-notifier services; a
// recording "SyncProxyService" takes the answers and a recording "sync" the profile information.
// The loopback HTTPS account service stands at DSBaseURL.
#pragma once

#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/data/auth_key.h"
#include "platform/data/message.h"
#include "platform/data/profile_manager.h"
#include "platform/data/testing/app_root_fixture.h"
#include "platform/misc/singletons.h"
#include "platform/system/event_notifier_service.h"
#include "platform/system/testing/user_manager_test_peer.h"
#include "platform/system/testing_service.h"
#include "platform/system/timer_service.h"
#include "platform/system/user_manager.h"
#include "platform/testing/account_service.h"
#include "platform/util/http.h"
#include "platform/util/http_client.h"
#include "platform/util/message_util.h"

namespace Nelvor::System::testing {

using Request = UserManager::Request;

// An answer as the front end receives it.
struct Answer {
  std::string body;
  Data::VariantRow response;  // section "HTTPResponse"
  std::string from;

  bool hasCookie() const { return response.hasField("AUTH_COOKIE"); }
  std::string field(const std::string& name) const {
    const Data::VariantField* found = response.find(name);
    if (found == nullptr) return "<none>";
    Data::VariantField value = *found;
    return value.getString();
  }
};

class UserManagerAccountFixture : public hx::testing::AppRootFixture {
 protected:
  static constexpr const char* kOwnerToken = "owner-session-token";

  void SetUp() override {
    AppRootFixture::SetUp();
    ASSERT_TRUE(Nelvor::TimerService()->startup(Nelvor::Dispatcher()));
    ASSERT_TRUE(Nelvor::EventNotifierService()->startup(Nelvor::Dispatcher()));
    ASSERT_TRUE(proxy_.startup(Nelvor::Dispatcher()));
    ASSERT_TRUE(sync_.startup(Nelvor::Dispatcher()));
    account_.install();
    um_ = std::make_unique<UserManager>();
    ASSERT_TRUE(um_->init(""));
    UserManagerTestPeer::setSecurityToken(*um_, kOwnerToken);
    ASSERT_TRUE(um_->startup(Nelvor::Dispatcher()));
  }
  void TearDown() override {
    if (um_) {
      um_->shutdown();
      um_.reset();  // the profile stays logged in: no log-out pause
    }
    sync_.shutdown();
    proxy_.shutdown();
    Nelvor::EventNotifierService()->shutdown();
    Nelvor::TimerService()->shutdown();
    Util::HTTPClient::setTimeout(Poco::Timespan());
    AppRootFixture::TearDown();
  }

  Data::ProfileManager& profiles() { return *um_->getProfileManager(); }

  void login(const std::string& name, const std::string& key) {
    std::string message;
    ASSERT_TRUE(profiles().loginProfile(name, key, root_, false, message)) << message;
  }

  // A request from the interface with the form as its body.
  Request request(const std::string& operation, const std::string& body = "",
                  int location = Data::AuthKey::AUTH_LOCATION_LOCAL,
                  int role = Data::AuthKey::AUTH_ROLE_OWNER,
                  int source = Data::AuthKey::AUTH_SOURCE_UI, const std::string& context = "") {
    auto message = Util::MessageUtil::createNewMessage("UserManager", operation);
    message->setAuthKey(Data::AuthKey(static_cast<Data::AuthKey::AuthSource>(source),
                                      static_cast<Data::AuthKey::AuthRole>(role),
                                      static_cast<Data::AuthKey::AuthLocation>(location), context));
    Util::MessageUtil::addSyncProxy(message, "token-" + std::to_string(++sent_));
    if (!body.empty()) message->setRawData(body.data(), body.size());
    return message;
  }

  // Posts the request and waits for its answer; a request without an answer fails the test.
  Answer call(Request message) {
    const std::string token = (*message)["SyncProxyService"]["Token"].getString();
    const std::size_t before = proxy_.received().size();
    Nelvor::Dispatcher()->postMessage(message);
    auto all = proxy_.waitFor(before + 1);
    if (all.size() <= before) {
      ADD_FAILURE() << "no answer to " << message->getOperation();
      return {};
    }
    auto& reply = all[before];
    EXPECT_EQ((*reply)["SyncProxyService"]["Token"].getString(), token);
    Answer answer;
    if (reply->getRawDataLen() > 0) {
      answer.body.assign(reinterpret_cast<const char*>(reply->getRawData()),
                         reply->getRawDataLen());
    }
    answer.response = (*reply)["HTTPResponse"];
    answer.from = reply->getFromService();
    return answer;
  }
  std::string body(Request message) { return call(std::move(message)).body; }

  // Whether the request went unanswered: a request that is always answered, posted behind it,
  // gets the next answer.
  bool unanswered(Request message) {
    const std::size_t before = proxy_.received().size();
    Nelvor::Dispatcher()->postMessage(message);
    Answer next = call(request("sentinel", "", 100, 100, 0));
    return proxy_.received().size() == before + 1 &&
           next.body == Util::HTTP::getXMLResult("AuthenticationFailed", 0, "Bad Source");
  }

  // A URL-encoded form of the pairs, in their order.
  static std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string text;
    for (const auto& [name, value] : fields) {
      std::string encoded;
      Poco::URI::encode(value, "!#$&'()*+,/:;=?@[]%", encoded);
      text += (text.empty() ? "" : "&") + name + "=" + encoded;
    }
    return text;
  }

  static std::string envelope(const std::string& type, int result, const std::string& message) {
    return Util::HTTP::getXMLResult(type, result, message);
  }

  RecordingService proxy_{"SyncProxyService"};
  RecordingService sync_{"sync"};
  hx::testing::FakeAccountService account_;
  std::unique_ptr<UserManager> um_;
  int sent_ = 0;
};

}  // namespace Nelvor::System::testing
