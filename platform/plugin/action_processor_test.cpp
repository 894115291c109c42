#include "platform/plugin/action_processor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/misc/temp_dir_test_util.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/misc/testing/zip_archive.h"
#include "platform/plugin/manifest.h"
#include "platform/plugin/testing/actions.h"
#include "platform/plugin/testing/raw_zip.h"
#include "platform/util/path.h"

namespace Nelvor::Plugin {
namespace {

namespace fs = std::filesystem;
using hx::testing::LogCapture;

using hx::testing::action;

std::string slurp(const fs::path& path) { return hx::testing::fileText(path); }

TEST(ActionProcessorTest, RunsOnlyActionsOfThePhaseAndEventWithTheirListIndex) {
  LogCapture log("");
  const std::vector<std::shared_ptr<ManifestActionData>> actions = {
      action("post", "unload", "log", "wrong event"), action("pre", "load", "log", "wrong phase"),
      action("post", "Load", "log", "wrong case"),    action("post", "load", "log", "first"),
      action("post", "load", "Launch", "x"),          action("post", "load", "log", "second")};
  ActionProcessor processor;
  EXPECT_TRUE(processor.processAction("post", "load", "C:\\base", actions));
  const std::vector<std::string> expected = {
      "Starting Action [3] for post load",     "LOG: first",
      "Ending   Action [3] for post load",     "Starting Action [4] for post load",
      "FAILED: Unknown Operation Specified x", "Ending   Action [4] for post load",
      "Starting Action [5] for post load",     "LOG: second",
      "Ending   Action [5] for post load"};
  EXPECT_EQ(log.Lines(), expected);

  ActionProcessor copy(processor);
  copy = processor;
  EXPECT_TRUE(copy.processAction("pre", "unload", "", actions));
}

TEST(ActionProcessorTest, UnzipsIntoTheBaseFolderCreatingFolders) {
  Nelvor::testing::ScratchDir dir("actions_unzip");
  fs::create_directories(dir.path() / "plug");
  hx::testing::writeZip((dir.path() / "plug/data.zip").string(),
                        {{"a/b/c.txt", "deep"}, {"top.txt", "new"}});
  hx::testing::writeRawZip((dir.path() / "plug/folders.zip").string(),
                           {{"empty/", ""}, {"x/y/", ""}});
  hx::testing::writeZip((dir.path() / "plug/none.zip").string(), {});
  dir.write("plug/top.txt", "old");
  dir.write("plug/keep.txt", "kept");
  LogCapture log("");
  ActionProcessor processor;
  // A base folder given with "/" is used with one "\" instead.
  const std::string base = (dir.path() / "plug").string() + "/";
  processor.processAction(
      "pre", "load", base,
      {action("pre", "load", "unzip", "data.zip"), action("pre", "load", "unzip", "none.zip"),
       action("pre", "load", "unzip", "folders.zip"),
       action("pre", "load", "unzip", "missing.zip")});
  EXPECT_EQ(slurp(dir.path() / "plug/a/b/c.txt"), "deep");
  EXPECT_EQ(slurp(dir.path() / "plug/top.txt"), "new");
  EXPECT_EQ(slurp(dir.path() / "plug/keep.txt"), "kept");
  EXPECT_TRUE(fs::is_directory(dir.path() / "plug/empty"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "plug/x/y"));
  std::string windowsBase;
  Util::addEndingSeparator(base, windowsBase);
  EXPECT_TRUE(log.Contains("UNZIP: " + windowsBase + "data.zip"));
  EXPECT_TRUE(log.Contains("==== Unzip a/b/c.txt"));
  EXPECT_TRUE(log.Contains("File cannot be read missing.zip"));
  // Entries come in byte order of their names.
  const auto lines = log.Lines();
  const auto first = std::find(lines.begin(), lines.end(), "==== Unzip a/b/c.txt");
  const auto second = std::find(lines.begin(), lines.end(), "==== Unzip top.txt");
  EXPECT_LT(first, second);
}

TEST(ActionProcessorTest, RefusesEntriesThatLeaveTheBaseFolder) {
  Nelvor::testing::ScratchDir dir("actions_escape");
  fs::create_directories(dir.path() / "plug");
  fs::create_directories(dir.path() / "outside");
  const std::vector<std::string> names = {"../escaped.txt",  "a/../../escaped.txt",
                                          "..\\escaped.txt", "/tmp/escaped_abs.txt",
                                          "C:/escaped.txt",  "c:escaped.txt"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    hx::testing::writeRawZip((dir.path() / "plug/evil.zip").string(),
                             {{"+fine.txt", "fine"}, {name, "bad"}});
    LogCapture log("");
    ActionProcessor processor;
    processor.processAction(
        "pre", "load", (dir.path() / "plug").string(),
        {action("pre", "load", "unzip", "evil.zip"), action("pre", "load", "log", "after")});
    EXPECT_FALSE(fs::exists(dir.path() / "escaped.txt"));
    EXPECT_FALSE(fs::exists("/tmp/escaped_abs.txt"));
    EXPECT_EQ(slurp(dir.path() / "plug/+fine.txt"), "fine");  // written before the refusal
    bool refused = false;
    for (const auto& line : log.Lines()) refused |= line.find("Refused entry") != std::string::npos;
    EXPECT_TRUE(refused);
    EXPECT_TRUE(log.Contains("LOG: after"));
  }
  // A symbolic link inside the folder that points outside is not followed out of it.
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / "plug/link");
  for (const std::string name : {"link/x.txt", "link/sub/x.txt", "link/made/"}) {
    SCOPED_TRACE(name);
    hx::testing::writeRawZip((dir.path() / "plug/link.zip").string(), {{name, ""}});
    ActionProcessor processor;
    processor.processAction("pre", "load", (dir.path() / "plug").string(),
                            {action("pre", "load", "unzip", "link.zip")});
    EXPECT_TRUE(fs::is_empty(dir.path() / "outside"));  // no file, no folder made there
  }
}

TEST(ActionProcessorTest, DamagedArchiveIsLoggedAndTheWalkGoesOn) {
  Nelvor::testing::ScratchDir dir("actions_damaged");
  std::string noise;
  for (unsigned x = 1; noise.size() < 20000;) {
    x = x * 1103515245u + 12345u;
    noise += static_cast<char>(x >> 24);
  }
  hx::testing::writeZip((dir.path() / "good.zip").string(),
                        {{"one.txt", noise}, {"two.txt", noise}});
  const std::string good = slurp(dir.path() / "good.zip");
  std::ofstream(dir.path() / "garbage.zip", std::ios::binary) << "PK\x03\x04 this is no archive";
  std::ofstream(dir.path() / "cut.zip", std::ios::binary) << good.substr(0, good.size() / 2);
  // A zip64 end record declaring 1 GB, which the zip reader would take before reading it.
  std::string zip64 = std::string("PK\x06\x06") + std::string(8 + 44, '\0');
  zip64[7] = '\x40';
  std::ofstream(dir.path() / "zip64.zip", std::ios::binary) << good + zip64;
  for (const std::string archive : {"garbage.zip", "cut.zip", "zip64.zip"}) {
    SCOPED_TRACE(archive);
    LogCapture log("");
    ActionProcessor processor;
    EXPECT_NO_THROW(EXPECT_TRUE(processor.processAction(
        "post", "unload", dir.path().string(),
        {action("post", "unload", "unzip", archive), action("post", "unload", "log", "after")})));
    bool damaged = false;
    for (const auto& line : log.Lines())
      damaged |= line.find("Damaged archive") != std::string::npos;
    EXPECT_TRUE(damaged);
    EXPECT_TRUE(log.Contains("LOG: after"));
  }
}

TEST(ActionProcessorTest, LaunchStartsTheProgramAndWaitsForIt) {
  Nelvor::testing::ScratchDir dir("actions_launch");
  fs::copy_file(fs::path(HX_PLUGIN_FIXTURES) / "plugin_marker", dir.path() / "marker");
  LogCapture log("");
  ActionProcessor processor;
  const std::string base = dir.path().string();
  std::string windowsBase;
  Util::addEndingSeparator(base, windowsBase);
  processor.processAction(
      "pre", "load", base,
      {action("pre", "load", "launch", "."), action("pre", "load", "launch", ""),
       action("pre", "load", "launch", "./marker"),
       action("pre", "load", "launch", (dir.path() / "marker").string()),
       action("pre", "load", "launch", "./nothing-here")});
  // Both launches ran to their end before processAction returned, each with one argument.
  EXPECT_EQ(slurp(dir.path() / "launched.marker"), "args=1\nargs=1\n");
  EXPECT_TRUE(log.Contains("LAUNCHING : " + windowsBase + "/marker"));
  EXPECT_TRUE(log.Contains("LAUNCHED AND WAITING FOR COMPLETE: " + windowsBase + "/marker"));
  EXPECT_TRUE(log.Contains("Exception Executing: " + windowsBase + "/nothing-here"));
  EXPECT_EQ(log.Count("LAUNCH: ."), 1);
  int launching = 0;
  for (const auto& line : log.Lines()) launching += line.rfind("LAUNCHING : ", 0) == 0;
  EXPECT_EQ(launching, 3);  // "." and "" start nothing
}

}  // namespace
}  // namespace Nelvor::Plugin
