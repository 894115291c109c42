// data/testing/profile_creation_fixture.h: the profile manager in a scratch application root
// with a resources.zip of the test's own in the current folder, for the creation, deletion and
// detail tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "platform/data/profile_manager.h"
#include "platform/data/records.h"
#include "platform/data/testing/app_root_fixture.h"
#include "platform/misc/testing/zip_archive.h"
#include "platform/system/dispatcher.h"
#include "platform/system/testing_service.h"
#include "platform/util/checksums.h"

namespace hx::testing {

class ProfileCreationFixture : public AppRootFixture {
 protected:
  void SetUp() override {
    AppRootFixture::SetUp();
    ASSERT_TRUE(events_.startup(Nelvor::Dispatcher()));
    ASSERT_TRUE(sync_.startup(Nelvor::Dispatcher()));
    pm_ = std::make_unique<Nelvor::Data::ProfileManager>();
    pm_->setDomain("Example.NET");
  }
  void TearDown() override {
    pm_.reset();
    events_.shutdown();
    sync_.shutdown();
    AppRootFixture::TearDown();
  }

  // The resources archive in the current folder (the scratch root).
  void writeResources(const std::map<std::string, std::string>& members) {
    writeZip((dir_.path() / "resources.zip").string(), members);
  }

  // A record that passes every check of creation.
  static Nelvor::Data::Profile record(const std::string& name) {
    Nelvor::Data::Profile p;
    p.setProfileName(name);
    p.setPassword(Nelvor::Util::getSHA1Hash("pass-" + name));
    p.setHint("my hint");
    p.setSecretQn("first pet?");
    p.setSecretAns(Nelvor::Util::getSHA1Hash("rex"));
    p.setDisplayName("Ann <Smith>");
    p.setLocation("Lyon");
    p.setEmail("ann+x@mail.example");
    p.setOEMAPIAuthToken("oem-token");
    return p;
  }

  bool create(Nelvor::Data::Profile p, bool recover = false) {
    message_ = "unchanged";
    return pm_->createProfile(p, root_, message_, recover);
  }

  // Each attempt at its own clock reading, so that every failure counts.
  bool login(const std::string& name, const std::string& key) {
    clock_->advance(Poco::Timespan(0, 1000));
    std::string message;
    return pm_->loginProfile(name, key, root_, false, message);
  }

  Nelvor::System::testing::RecordingService events_{"EventNotifierService"};
  Nelvor::System::testing::RecordingService sync_{"sync"};
  std::unique_ptr<Nelvor::Data::ProfileManager> pm_;
  std::string message_;
};

}  // namespace hx::testing
