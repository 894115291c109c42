// system/testing/user_manager_plugin_fixture.h: plug-in folders for the user manager's plug-in
// tests, laid out in the scratch working folder ("plugins/" below it), each with a manifest
// signed by the test key pair whose update site is the test's loopback update server; the
// process-wide plug-in manager is emptied afterwards.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/misc/singletons.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/patch/testing/update_server.h"
#include "platform/plugin/manifest.h"
#include "platform/plugin/plugin_manager.h"
#include "platform/plugin/testing/signing_keys.h"
#include "platform/plugin/testing/unload_all.h"
#include "platform/system/testing_user_manager.h"

namespace Nelvor::System::testing {

class PluginFolderFixture : public UserManagerFixture {
 protected:
  void SetUp() override {
    UserManagerFixture::SetUp();
    // The process-wide user manager, which the update checks reach (the HTTP client asks it for
    // the profile's proxy), is made first: the test's own instance, made later, keeps the
    // profile session.
    Nelvor::UserManager();
    manifestKey_.emplace();  // after the fixture's fresh settings
    ASSERT_TRUE(events_.startup(Nelvor::Dispatcher()));
  }
  void TearDown() override {
    hx::testing::unloadAllPlugins();
    if (um_) {
      um_->shutdown();
      um_.reset();  // the profile stays logged in: no log-out pause
    }
    Nelvor::ApplicationExiting(false);
    events_.shutdown();
    manifestKey_.reset();
    UserManagerFixture::TearDown();
  }

  // A plug-in folder `name` below `parent`: the fixture library copied as `library` (none when
  // `fixture` is empty), a manifest unless `manifest` is false, and the marker files named.
  std::filesystem::path plugin(const std::filesystem::path& parent, const std::string& name,
                               const std::string& fixture, const std::string& library,
                               bool manifest = true, const std::vector<std::string>& markers = {},
                               const std::string& os = "Linux") {
    const std::filesystem::path folder = parent / name;
    std::filesystem::create_directories(folder);
    if (!fixture.empty()) {
      std::filesystem::copy_file(std::filesystem::path(HX_PLUGIN_FIXTURES) / fixture,
                                 folder / library);
    }
    if (manifest) {
      auto meta = hx::testing::localMeta(name);
      meta.OS = os;
      meta.BaseURL = server_.url(name + "/");
      Plugin::Manifest written(meta);
      EXPECT_TRUE(hx::testing::writeSigned(written, (folder / "manifest.xml").string()));
    }
    for (const std::string& marker : markers) std::ofstream(folder / marker) << "...\n";
    return folder;
  }
  std::filesystem::path appPlugin(const std::string& name, const std::string& fixture,
                                  bool manifest = true,
                                  const std::vector<std::string>& markers = {},
                                  const std::string& os = "Linux") {
    return plugin(dir_.path() / "plugins", name, fixture, name + ".dll", manifest, markers, os);
  }

  static bool loaded(const std::string& path) {
    return Nelvor::PluginManager()->isPluginLoaded(path);
  }
  static bool suspended(const std::filesystem::path& folder) {
    return std::filesystem::exists(folder / ".suspendplugin");
  }

  // Positions of lines in the capture; -1 when absent.
  static long indexOf(const hx::testing::LogCapture& log, const std::string& line) {
    const auto lines = log.Lines();
    auto it = std::find(lines.begin(), lines.end(), line);
    return it == lines.end() ? -1 : static_cast<long>(it - lines.begin());
  }

  // A started user manager with "ann" logged in: the plug-ins present are loaded.
  void startLoggedIn() {
    um_ = std::make_unique<UserManager>();
    um_->init("");
    ASSERT_TRUE(um_->startup(Nelvor::Dispatcher()));
    logIn(*um_);
  }
  // Sends one request from the web interface with that role and returns its answer ("" when
  // there is none).
  std::string ask(const std::string& operation, const std::string& query = "", int role = 100,
                  const std::string& body = "") {
    auto request = makeRequest(operation, 70, role, "one");
    if (!query.empty()) setQuery(request, query);
    if (!body.empty()) request->setRawData(body.data(), body.size());
    auto answers = exchange({request}, 1);
    EXPECT_TRUE(answers.contains("one")) << operation << " was not answered";
    return answers["one"];
  }
  // The last answer of ask, whole (for the answers that carry more than a body).
  std::shared_ptr<Data::Message> lastAnswer() {
    const auto all = sync_.received();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (tokenOf(*it) == "one") return *it;
    }
    return nullptr;
  }

  std::unique_ptr<UserManager> um_;
  std::optional<hx::testing::ScopedManifestKey> manifestKey_;
  hx::testing::UpdateServer server_;
  RecordingService events_{"EventNotifierService"};
};

}  // namespace Nelvor::System::testing
