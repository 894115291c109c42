// system/testing/user_manager_owner_fixture.h: a started user manager with the owner's profile
// logged in, for the tests of the administration operations: requests from the web interface
// with the owner's role, their answers, and configex.xml as saved.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/data/profile_manager.h"
#include "platform/data/variant.h"
#include "platform/system/testing_user_manager.h"

namespace Nelvor::System::testing {

class UserManagerOwnerFixture : public UserManagerFixture {
 protected:
  void SetUp() override {
    UserManagerFixture::SetUp();
    um_ = std::make_unique<UserManager>();
    ASSERT_TRUE(um_->startup(Nelvor::Dispatcher()));
    logIn(*um_);
  }
  void TearDown() override {
    um_->shutdown();
    um_.reset();  // the profile stays logged in: no log-out pause
    UserManagerFixture::TearDown();
  }

  // A request of the owner from the web interface, with an optional query and body.
  static std::shared_ptr<Data::Message> ownerRequest(const std::string& operation,
                                                     const std::string& query,
                                                     const std::string& body) {
    auto request = makeRequest(operation, 70, 100, "one");
    if (!query.empty()) setQuery(request, query);
    if (!body.empty()) request->setRawData(body.data(), body.size());
    return request;
  }
  // Sends one request and returns its answer.
  std::string ask(const std::string& operation, const std::string& query = "",
                  const std::string& body = "") {
    auto answers = exchange({ownerRequest(operation, query, body)}, 1);
    EXPECT_TRUE(answers.contains("one")) << operation << " was not answered";
    return answers["one"];
  }
  // Sends one request; true when it got no answer.
  bool unanswered(const std::string& operation, const std::string& query = "",
                  const std::string& body = "") {
    return !exchange({ownerRequest(operation, query, body)}, 0).contains("one");
  }

  // A setting as configex.xml holds it on disk.
  Data::VariantField savedSetting(const std::string& name) {
    Data::VariantRow saved;
    EXPECT_TRUE(saved.read((dir_.path() / "configex.xml").string()));
    return saved[name];
  }

  std::unique_ptr<UserManager> um_;
};

}  // namespace Nelvor::System::testing
