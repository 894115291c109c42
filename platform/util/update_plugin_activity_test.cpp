#include "platform/util/update_plugin_activity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <vector>

#include "platform/data/exceptions.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/patch/update_manager.h"
#include "platform/plugin/manifest.h"

namespace Nelvor::Util {
namespace {

using std::chrono::milliseconds;

const char kStarting[] = "UpdatePluginActivity Activity Starting....";
const char kPausing[] = "UpdatePluginActivity Activity Stopping sleeping 10 secs....";

TEST(UpdatePluginActivityTest, RunsUntilThePauseAfterTheUpdateHasEndedAndIgnoresStop) {
  hx::testing::LogCapture log("UpdatePluginActivity");
  std::promise<void> updating, updateMayEnd, pausing, pauseMayEnd;
  std::vector<milliseconds> pauses;
  std::atomic<int> updates{0};
  UpdatePluginActivity job(
      [&] {
        ++updates;
        updating.set_value();
        updateMayEnd.get_future().wait();
      },
      [&](milliseconds span) {
        pauses.push_back(span);
        pausing.set_value();
        pauseMayEnd.get_future().wait();
      });
  EXPECT_FALSE(job.activity().isRunning());
  job.activity().start();
  updating.get_future().wait();
  job.activity().stop();  // the body does not look at it
  updateMayEnd.set_value();
  pausing.get_future().wait();
  EXPECT_TRUE(job.activity().isRunning());
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{kStarting, kPausing}));
  pauseMayEnd.set_value();
  job.activity().wait();
  EXPECT_FALSE(job.activity().isRunning());
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(pauses, std::vector<milliseconds>{milliseconds(10000)});
}

TEST(UpdatePluginActivityTest, WhatEscapesTheUpdateIsLoggedAndTheRunEndsNormally) {
  struct Case {
    std::function<void()> update;
    std::string logged;
  };
  const std::string where = "Nelvor::Util::UpdatePluginActivity::doActivity";
  const Case cases[] = {
      {[] { throw Poco::FileNotFoundException("plugins"); }, where + "Exception caught : plugins"},
      {[] { throw Nelvor::StdBootException("no manifest"); },
       where + "Exception caught : no manifest"},
      {[] { throw std::runtime_error("other"); }, where + "Unknown Exception caught : "},
      {[] { throw 7; }, where + "Unknown Exception caught : "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    hx::testing::LogCapture log("UpdatePluginActivity");
    int pauses = 0;
    UpdatePluginActivity job(c.update, [&](milliseconds) { ++pauses; });
    job.activity().start();
    job.activity().wait();
    EXPECT_FALSE(job.activity().isRunning());
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{kStarting, c.logged, kPausing}));
    EXPECT_EQ(pauses, 1);
  }
}

TEST(UpdatePluginActivityTest, RunsTheUpdateManagersUpdateOfAllPlugins) {
  Patch::UpdateManager manager([](milliseconds) {});
  manager.pluginsNeedUpdate = true;  // the update clears it before it walks the plug-ins
  UpdatePluginActivity job(&manager, [](milliseconds) {});
  job.activity().start();
  job.activity().wait();
  EXPECT_FALSE(manager.pluginsNeedUpdate);
  EXPECT_FALSE(job.activity().isRunning());
}

TEST(UpdatePluginActivityTest, ClearingACopiedManifestsFilesLeavesTheSourcesIntact) {
  Plugin::Manifest source;
  source.addFileData("a.dll", "00112233445566778899aabbccddeeff", "bin/a.dll", true);
  Plugin::Manifest copy(source);
  ASSERT_EQ(copy.getFileList().size(), 1u);
  EXPECT_EQ(copy.getFileList().at("bin/a.dll").get(), source.getFileList().at("bin/a.dll").get());
  copy.clearFileData();
  EXPECT_TRUE(copy.getFileList().empty());
  ASSERT_EQ(source.getFileList().size(), 1u);
  EXPECT_EQ(source.getFileList().at("bin/a.dll")->getFileName(), "a.dll");
  EXPECT_TRUE(source.getFileList().at("bin/a.dll")->isExecutable());
}

}  // namespace
}  // namespace Nelvor::Util
