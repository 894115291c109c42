// data/testing/app_root_fixture.h: a scratch application root for the profile tests.
//
// Settings point at a temporary application root with its own ini.db; the default clock is a
// clock the test moves (objects made during the test read it); profiles are made there as
// creation leaves them: a keyed profile.db with the peer id and peer row, and profile.vr.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "platform/data/peer_id.h"
#include "platform/data/variant.h"
#include "platform/misc/config_db.h"
#include "platform/misc/ini_config_manager.h"
#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"
#include "platform/misc/temp_dir_test_util.h"
#include "platform/util/checksums.h"
#include "platform/util/clock.h"

namespace hx::testing {

class AppRootFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<Nelvor::Util::ManualClock>();
    Nelvor::Util::setDefaultClock(clock_);
    root_ = dir_.path().string();
    Nelvor::Settings()->getConfig()->init(root_);
    Nelvor::Settings()->getConfigEx()->init(root_, -1, 8080);
    Nelvor::Settings()->getMisc()->init(root_, "example.net");
    ini_ = std::make_shared<Nelvor::Misc::IniConfigManager>();
    ini_->openDB((dir_.path() / "ini.db").string(), "");
    Nelvor::Settings()->setIniConfigManager(ini_);
  }
  void TearDown() override {
    Nelvor::Settings()->setIniConfigManager(std::make_shared<Nelvor::Misc::IniConfigManager>());
    Nelvor::Util::setDefaultClock(nullptr);
  }

  std::filesystem::path profileDir(const std::string& name) {
    return dir_.path() / "profiles" / name;
  }

  // Opens the profile's database with its key, for a test to look into or prepare it.
  void withProfileDb(const std::string& name, const std::string& key,
                     const std::function<void(Nelvor::Misc::ConfigDb&)>& use) {
    Nelvor::Misc::ConfigDb db;
    ASSERT_TRUE(db.openDB((profileDir(name) / "profile.db").string(), key));
    use(db);
    db.closeDB();
  }

  void writeProfileVr(const std::string& name, const std::string& displayName,
                      const std::string& hint) {
    Nelvor::Data::VariantRow row;
    row["hint"] = Nelvor::Data::VariantField(hint);
    row["displayname"] = Nelvor::Data::VariantField(displayName);
    ASSERT_TRUE(row.write((profileDir(name) / "profile.vr").string()));
  }

  void makeProfile(const std::string& name, const std::string& key,
                   const std::string& displayName = "", const std::string& hint = "") {
    std::filesystem::create_directories(profileDir(name));
    withProfileDb(name, key, [&](Nelvor::Misc::ConfigDb& db) {
      db.setConfigValue("PROFILE", "PEERID", name + "@example.net");
      db.peerAdd(Nelvor::Data::PeerID(name + "@example.net"), name + "@mail.example", "",
                 displayName, "Lyon", 0);
    });
    writeProfileVr(name, displayName, hint);
  }

  // A folder that the profile list takes for a profile; its profile.db is never opened.
  void makeListedProfile(const std::string& name, const std::string& displayName,
                         const std::string& hint = "") {
    std::filesystem::create_directories(profileDir(name));
    std::ofstream(profileDir(name) / "profile.db") << "";
    writeProfileVr(name, displayName, hint);
  }

  Nelvor::testing::ScratchDir dir_{"app_root"};
  std::string root_;
  std::shared_ptr<Nelvor::Util::ManualClock> clock_;
  std::shared_ptr<Nelvor::Misc::IniConfigManager> ini_;
  const std::string key_ = Nelvor::Util::getSHA1Hash("correct horse");
};

}  // namespace hx::testing
