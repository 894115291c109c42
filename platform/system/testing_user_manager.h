// system/testing_user_manager.h: a scratch installation for user-manager tests: the application
// root of AppRootFixture, also the working folder for the test's duration (where "plugins\" and
// "launcher.exe" are looked for), a recording "SyncProxyService" for the answers and a recording
// "TimerService" for the timers the service starts.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/data/activity.h"
#include "platform/data/activity_manager.h"
#include "platform/data/profile_manager.h"
#include "platform/data/testing/app_root_fixture.h"
#include "platform/misc/singletons.h"
#include "platform/system/testing/user_manager_test_peer.h"
#include "platform/system/testing_requests.h"
#include "platform/system/testing_service.h"
#include "platform/system/user_manager.h"
#include "platform/util/compress_folder_activity.h"
#include "platform/util/folder_copy_activity.h"
#include "platform/util/update_plugin_activity.h"

namespace Nelvor::System::testing {

class UserManagerFixture : public hx::testing::AppRootFixture {
 protected:
  void SetUp() override {
    AppRootFixture::SetUp();
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    ASSERT_TRUE(sync_.startup(Nelvor::Dispatcher()));
    ASSERT_TRUE(timers_.startup(Nelvor::Dispatcher()));
  }
  void TearDown() override {
    timers_.shutdown();
    sync_.shutdown();
    std::filesystem::current_path(previous_);
    AppRootFixture::TearDown();
  }

  // Makes the profile "ann" and logs it in on `um`.
  void logIn(UserManager& um) {
    makeProfile("ann", key_);
    std::string message;
    ASSERT_TRUE(um.getProfileManager()->loginProfile("ann", key_, root_, false, message))
        << message;
  }

  std::map<std::string, std::string> exchange(
      const std::vector<std::shared_ptr<Data::Message>>& requests, std::size_t expectedAnswers) {
    return testing::exchange(sync_, requests, expectedAnswers);
  }

  // The timer starts and stops received so far whose tag is `tag`.
  std::vector<std::shared_ptr<Data::Message>> timersTagged(const std::string& tag) {
    std::vector<std::shared_ptr<Data::Message>> out;
    for (const auto& m : timers_.received()) {
      if ((*m)["TimerService"]["Tag"].getString() == tag) out.push_back(m);
    }
    return out;
  }

  // The profile's activity log, one "level/source text" line each.
  static std::vector<std::string> activities(UserManager& um) {
    std::vector<std::shared_ptr<Data::Activity>> all;
    um.getActivityManager()->activityCollectionGet(all);
    std::vector<std::string> out;
    for (const auto& a : all) {
      out.push_back(std::to_string(a->getLevel()) + "/" + std::to_string(a->getSource()) + " " +
                    a->getMessage());
    }
    return out;
  }

  std::filesystem::path previous_;
  RecordingService sync_{"SyncProxyService"};
  RecordingService timers_{"TimerService"};
};

}  // namespace Nelvor::System::testing
