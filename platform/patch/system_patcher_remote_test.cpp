/*
 * Runs the patcher against a loopback HTTP server whose patch trees are built and signed for the
 * test, and judges it by three things: the files left on disk, the requests the server recorded
 * and the lines in the "BootPatcher" log. A typical test publishes and installs a first version,
 * publishes a second one at the same server path, and then patches or asks for an update. Package
 * folders are passed as relative paths and checked below the fixture's scratch folder, which
 * therefore has to be the working folder. Steps within a test share that folder, so later steps
 * depend on what earlier ones left there.
 */
#include <Poco/DeflatingStream.h>
#include <Poco/Event.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "platform/misc/temp_dir_test_util.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/patch/system_patcher.h"
#include "platform/patch/testing/update_server.h"
#include "platform/plugin/testing/actions.h"
#include "platform/plugin/testing/signing_keys.h"

namespace Nelvor::Patch {
namespace {

namespace fs = std::filesystem;
using hx::testing::fileText;
using hx::testing::LogCapture;

// Closing the deflater before reading the buffer matters: it writes out the remaining compressed
// data and the gzip trailer, without which the body would be cut short.
std::string gzip(const std::string& text) {
  std::ostringstream out;
  Poco::DeflatingOutputStream deflate(out, Poco::DeflatingStreamBuf::STREAM_GZIP);
  deflate << text;
  deflate.close();
  return out.str();
}

// Searching backwards from position 0 can match at the very start alone, so this is a prefix test.
// It serves log lines whose tail carries exception text that a test should not pin down.
bool startsWithLine(const LogCapture& log, const std::string& prefix) {
  for (const auto& line : log.Lines()) {
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Waits up to five seconds for a file to be written by another process.
bool waitForFile(const fs::path& path) {
  // 500 rounds of 10 ms make the five seconds. The content is asked for too, because a shell
  // creates the file on opening it, a moment before the text arrives.
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(path) && !fileText(path).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The extra minute puts the age clearly past the full hour: 720 gives 720 h 1 min, which is over
// the limit, while 719 gives 719 h 1 min, which is still below it.
void age(const fs::path& file, int hours) {
  fs::last_write_time(
      file, fs::file_time_type::clock::now() - std::chrono::hours(hours) - std::chrono::minutes(1));
}

// Gives each test a scratch folder, a manifest key, a server and a log capture of its own. The
// helpers build version 1 of a "demo" plug-in, patch it and read back its installed version.
class SystemPatcherTest : public ::testing::Test {
 protected:
  // A package source folder below the scratch folder: name -> content.
  fs::path source(const std::string& name, const std::map<std::string, std::string>& files) {
    const fs::path folder = dir_.path() / "sources" / name;
    // Clearing the folder first lets a test use the same source name again without files of the
    // earlier call slipping into the new package.
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const auto& [path, text] : files) {
      // Names may contain sub-folders, such as "sub/deeper/c.bin", which a stream would not create
      // by itself.
      fs::create_directories((folder / path).parent_path());
      std::ofstream(folder / path, std::ios::binary) << text;
    }
    return folder;
  }
  Plugin::Manifest::ManifestData meta(const std::string& name) {
    return hx::testing::localMeta(name);
  }
  // plugins/demo installed at version 1.0.0.0 from the tree "demo/".
  void installDemo(const std::map<std::string, std::string>& files) {
    // The copied manifest carries the BaseURL of "demo/", so whatever is published at "demo/"
    // afterwards is what the installed plug-in finds as its remote version.
    const fs::path v1 = source("demo1", files);
    server_.publish("demo/", v1, meta("demo"), "1.0.0.0");
    hx::testing::installCopy(v1, server_.root() / "demo", dir_.path() / "plugins" / "demo");
  }
  std::string demoVersion() {
    // The version is read from the file on disk, not from any state of the patcher. EXPECT is used
    // because a fatal ASSERT cannot stand in a function that returns a value.
    Plugin::Manifest manifest;
    EXPECT_TRUE(manifest.loadData("plugins\\demo\\manifest.xml", false));
    return manifest.getMetaData().Version;
  }
  bool patchDemo() {
    // The event is new for every call and stays unset, so these patches are not cancelled. The
    // plug-in folder doubles as the marker folder, which is where ".lastchecked" is looked for.
    Poco::Event cancel(Poco::Event::EVENT_MANUALRESET);
    return SystemPatcher().startPatch("plugins\\demo", "plugins\\demo", cancel, false);
  }
  // With an empty leaf this is the plug-in folder itself, with a trailing separator.
  fs::path demo(const std::string& leaf = "") { return dir_.path() / "plugins" / "demo" / leaf; }

  // Members are destroyed in reverse order, so the scratch folder outlives the key, the server and
  // the log capture.
  Nelvor::testing::ScratchDir dir_{"system_patcher"};
  hx::testing::ScopedManifestKey key_;
  hx::testing::UpdateServer server_;
  LogCapture log_{"BootPatcher"};
};

TEST_F(SystemPatcherTest, PluginPatchFetchesOnlyChangedFilesAndReplacesThem) {
  // Version 2 covers the possible differences: "a.txt" changes, "same.txt" stays, "gone.txt" is no
  // longer listed, and two files are new.
  installDemo({{"a.txt", "old a"}, {"same.txt", "same"}, {"gone.txt", "kept"}});
  // The 30000 bytes of "c.bin" are more than three blocks of 8192 (24576), so its expanded content
  // cannot fit into a single block.
  const fs::path v2 = source("demo2", {{"a.txt", "new a"},
                                       {"same.txt", "same"},
                                       {"sub/deeper/c.bin", std::string(30000, 'c')},
                                       {"tool", "#!/bin/sh\n"}});
  // The bit has to be set before publishing, since the patch tree is made from this folder. The
  // check on "tool" below shows that it survives the download.
  fs::permissions(v2 / "tool", fs::perms::owner_exec, fs::perm_options::add);
  server_.publish("demo/", v2, meta("demo"), "2.0.0.0");
  server_.clearRequests();

  ASSERT_TRUE(patchDemo());
  EXPECT_EQ(fileText(demo("a.txt")), "new a");
  EXPECT_EQ(fileText(demo("sub/deeper/c.bin")), std::string(30000, 'c'));
  EXPECT_EQ(fileText(demo("gone.txt")), "kept");  // never deletes what the manifest drops
  EXPECT_NE(fs::status(demo("tool")).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(demoVersion(), "2.0.0.0");
  // Replacements are moved, not copied, so a finished plug-in patch leaves none behind in any
  // sub-folder.
  for (const auto& entry : fs::recursive_directory_iterator(demo())) {
    EXPECT_NE(entry.path().extension(), ".rep") << entry.path();
  }
  // The checksum of the installed file already matches the new manifest, so it is not requested.
  EXPECT_EQ(server_.count("/demo/same.txt.gz"), 0);
  EXPECT_EQ(server_.count("/demo/a.txt.gz"), 1);
  EXPECT_TRUE(log_.Contains("Patcher: Downloading : " + server_.url("demo/a.txt.gz")));
  EXPECT_TRUE(log_.Contains("Patcher: Patching plugins\\demo\\ completed sucessfully."));
  // A patch that replaced files writes no check marker; the one below, which finds nothing to
  // replace, does.
  EXPECT_FALSE(fs::exists(demo(".lastchecked")));

  // Patched again: nothing to fetch, the remote manifest rewritten, the check marker written.
  // A newer version over the same files is taken the same way.
  server_.publish("demo/", v2, meta("demo"), "2.1.0.0");
  // The exact comparison of the request list below needs an empty list to start from.
  server_.clearRequests();
  ASSERT_TRUE(patchDemo());
  EXPECT_TRUE(log_.Contains("Patcher: Everything up to date."));
  EXPECT_EQ(demoVersion(), "2.1.0.0");
  EXPECT_EQ(fileText(demo(".lastchecked")), "...\n");
  // Comparing the whole list proves that the manifest was asked for once and that no file was
  // asked for at all.
  EXPECT_EQ(server_.requests(), std::vector<std::string>{"/demo/manifest.xml"});
}

TEST_F(SystemPatcherTest, FailedFilesLeaveTheManifestAndKeepRightReplacements) {
  // The three files take three ways: "x.txt" fails by its HTTP status, "y.txt" arrives with the
  // wrong content, and "z.txt" arrives correctly.
  installDemo({{"x.txt", "x1"}, {"y.txt", "y1"}, {"z.txt", "z1"}});
  const fs::path v2 = source("demo2", {{"x.txt", "x2"}, {"y.txt", "y2"}, {"z.txt", "z2"}});
  server_.publish("demo/", v2, meta("demo"), "2.0.0.0");
  server_.answer("/demo/x.txt.gz", 404);
  // The body is valid gzip, so it expands without error and the checksum is what rejects it.
  server_.answer("/demo/y.txt.gz", 200, gzip("not y2"));

  // Both failures are logged and "z.txt.rep" is there afterwards, so a failing file makes the
  // result false without ending the run.
  EXPECT_FALSE(patchDemo());
  EXPECT_TRUE(log_.Contains("Patcher: Bad HTTP Get Status /demo/x.txt.gz"));
  EXPECT_TRUE(
      log_.Contains("Patcher: Checksum Mismatch after download : plugins\\demo\\y.txt.rep"));
  EXPECT_TRUE(
      log_.Contains("Patcher: Patching Failed, Mismatch betwen Manifest File and Download"));
  EXPECT_EQ(demoVersion(), "1.0.0.0");
  // One bad file holds back the correct ones as well: a plug-in is never left with a mix of old
  // and new files by a failed download.
  EXPECT_EQ(fileText(demo("z.txt")), "z1");  // nothing moved
  EXPECT_EQ(fileText(demo("z.txt.rep")), "z2");
  EXPECT_EQ(fileText(demo("y.txt.rep")), "not y2");

  // The next patch reuses the right replacement, fetches the wrong one again and completes.
  server_.clearAnswers();
  // The first patch did request "z.txt.gz"; unless that is forgotten, the count of 0 below could
  // not hold.
  server_.clearRequests();
  server_.answer("/demo/x.txt.gz", 200, gzip("x2"));
  server_.answer("/demo/y.txt.gz", 200, gzip("y2"));
  ASSERT_TRUE(patchDemo());
  // The "z.txt.rep" left by the failed patch has the right checksum and is used as it is.
  EXPECT_EQ(server_.count("/demo/z.txt.gz"), 0);
  EXPECT_EQ(fileText(demo("x.txt")), "x2");
  EXPECT_EQ(fileText(demo("y.txt")), "y2");
  EXPECT_EQ(fileText(demo("z.txt")), "z2");
  EXPECT_EQ(demoVersion(), "2.0.0.0");
}

// Walks through the reasons to refuse a patch, one after another in the same folder. The order
// matters, because several steps remove or replace what the step before left behind.
TEST_F(SystemPatcherTest, PatchRefusals) {
  // No local manifest.
  fs::create_directories(demo());
  Poco::Event cancel(Poco::Event::EVENT_MANUALRESET);
  EXPECT_FALSE(SystemPatcher().startPatch("plugins\\demo", "plugins\\demo", cancel, false));
  EXPECT_TRUE(log_.Contains("Patcher: Manifest missing!"));

  // A local manifest without BaseURL.
  Plugin::Manifest bare(meta("demo"));
  // The manifest is properly signed, so the missing BaseURL is the one thing that can stop this
  // patch.
  ASSERT_TRUE(hx::testing::writeSigned(bare, demo("manifest.xml").string()));
  EXPECT_FALSE(patchDemo());
  EXPECT_TRUE(log_.Contains("Patcher: Base URL Missing, skipping!"));

  // A remote manifest that is missing, and one with a bad signature.
  installDemo({{"a.txt", "a"}});
  server_.answer("/demo/manifest.xml", 404);
  EXPECT_FALSE(patchDemo());
  EXPECT_TRUE(log_.Contains("Patcher: Unable to load remote manifest"));
  server_.publish("demo/", source("demo2", {{"a.txt", "b"}}), meta("demo"), "2.0.0.0");
  std::string forged = fileText(server_.root() / "demo" / "manifest.xml");
  // The search text is 10 characters long, so adding 10 lands on the first character of the
  // checksum value.
  const std::size_t digit = forged.find("Checksum=\"") + 10;
  // The character changes in every case: a '0' becomes '1' and anything else becomes '0'. The XML
  // stays well formed and just the signature no longer fits.
  forged[digit] = forged[digit] == '0' ? '1' : '0';
  server_.answer("/demo/manifest.xml", 200, forged);
  EXPECT_FALSE(patchDemo());
  // The forged manifest lists a changed "a.txt", so a patcher that accepted it would have asked
  // for this file.
  EXPECT_EQ(server_.count("/demo/a.txt.gz"), 0);
  // The 404 and the forged manifest end in the same message, once each.
  EXPECT_EQ(log_.Count("Patcher: Unable to load remote manifest"), 2);

  // A set cancel event: nothing fetched beyond the manifest, nothing written.
  server_.clearAnswers();
  server_.clearRequests();
  // The answers were cleared above, so a valid newer manifest is served again and the event is the
  // sole reason to stop. It is looked at before each file, hence after the manifest was fetched.
  cancel.set();
  EXPECT_FALSE(SystemPatcher().startPatch("plugins\\demo", "plugins\\demo", cancel, false));
  EXPECT_TRUE(log_.Contains("Patcher: Patching Canceled.."));
  EXPECT_EQ(server_.requests(), std::vector<std::string>{"/demo/manifest.xml"});
  EXPECT_FALSE(fs::exists(demo("a.txt.rep")));

  // A sub-folder that cannot be made (a file stands in its way) ends the patch.
  server_.publish("demo/", source("demo3", {{"a.txt", "b"}, {"sub/c.txt", "c"}}), meta("demo"),
                  "3.0.0.0");
  // A plain file named "sub" makes it impossible to create the folder that "sub/c.txt" needs.
  std::ofstream(demo("sub")) << "in the way";
  EXPECT_FALSE(patchDemo());
  EXPECT_EQ(server_.count("/demo/sub/c.txt.gz"), 0);
  EXPECT_TRUE(log_.Contains("Patcher: Failed creating directory: plugins\\demo\\sub/"));
  EXPECT_EQ(demoVersion(), "1.0.0.0");
  fs::remove(demo("sub"));
  // The replacement fetched before the folder failed stays on disk, while the installed version is
  // unchanged.
  EXPECT_EQ(fileText(demo("a.txt.rep")), "b");
  // This leftover already holds "b", the content the next manifest asks for. If it stayed, the
  // patch would reuse it and never request the corrupt body.
  fs::remove(demo("a.txt.rep"));
  server_.publish("demo/", source("demo2", {{"a.txt", "b"}}), meta("demo"), "2.0.0.0");

  // A corrupt gzip body is an exception of the download: false at once.
  cancel.reset();
  // Status 200 gets the body past the status check, so the failure comes from expanding it.
  server_.answer("/demo/a.txt.gz", 200, "this is not gzip data at all");
  EXPECT_FALSE(patchDemo());
  EXPECT_TRUE(startsWithLine(log_, "Error: Exception while Patching "));
  EXPECT_EQ(demoVersion(), "1.0.0.0");
}

TEST_F(SystemPatcherTest, CorePatchStagesForTheLauncherAndReplacesTheLauncherAtOnce) {
  const fs::path record = dir_.path() / "launcher.record";
  const fs::path v1 = source("core1", {{"core.dll", "core 1"}, {"launcher.exe", "old launcher"}});
  server_.publish("core/", v1, meta("core"), "1.0.0.0");
  // The core goes into the scratch folder itself; the calls below name it with an empty package
  // folder.
  hx::testing::installCopy(v1, server_.root() / "core", dir_.path());
  // The text differs from the normal marker text, so the check below can tell that the patch has
  // rewritten the file.
  std::ofstream(dir_.path() / "doupdate") << "stale";

  const fs::path v2 = source("core2", {{"core.dll", "core 2"}, {"launcher.exe", ""}});
  // Overwrites the empty "launcher.exe" made by the line above with a script, which has to happen
  // before the tree is published.
  hx::testing::writeRecordingLauncher(v2, record);
  auto coreMeta = meta("core");
  coreMeta.CompatibleVersion = "no such platform";  // the core is not checked for it
  server_.publish("core/", v2, coreMeta, "2.0.0.0");

  Plugin::Manifest remote;
  ASSERT_TRUE(SystemPatcher().needsPatch("", dir_.path().string(), remote, true, true));
  Poco::Event cancel(Poco::Event::EVENT_MANUALRESET);
  ASSERT_TRUE(SystemPatcher().startPatch("", dir_.path().string(), cancel, true));

  // Apart from the launcher, a core file keeps its old content and gets its new one as ".rep".
  EXPECT_EQ(fileText(dir_.path() / "core.dll"), "core 1");
  EXPECT_EQ(fileText(dir_.path() / "core.dll.rep"), "core 2");
  EXPECT_EQ(fileText(dir_.path() / "launcher.exe"), fileText(v2 / "launcher.exe"));
  EXPECT_FALSE(fs::exists(dir_.path() / "launcher.exe.rep"));
  EXPECT_TRUE(log_.Contains("Patcher: Replacing LAUNCHER."));
  EXPECT_EQ(fileText(dir_.path() / "doupdate"), "...\n");
  Plugin::Manifest staged, installed;
  ASSERT_TRUE(staged.loadData("manifest.xml.rep", false));
  EXPECT_EQ(staged.getMetaData().Version, "2.0.0.0");
  ASSERT_TRUE(installed.loadData("manifest.xml", false));
  EXPECT_EQ(installed.getMetaData().Version, "1.0.0.0");

  // The restart starts the launcher of the working folder, which the patch has just replaced.
  EXPECT_TRUE(SystemPatcher().restart());
  EXPECT_TRUE(log_.Contains("Nelvor::Patch::SystemPatcher::restart Launching Launcher  "));
  // The restart does not wait for the process it starts, so the record has to be polled for.
  ASSERT_TRUE(waitForFile(record));
  // The space before the line end is what the script writes when it gets no arguments. A single
  // line also shows a single start.
  EXPECT_EQ(fileText(record), "started \n");
}

// The manifest spells the launcher "Launcher.EXE" here, and it must still be replaced at once.
TEST_F(SystemPatcherTest, CoreLauncherIsKnownWhateverItsLetterCase) {
  const fs::path v1 = source("core1", {{"Launcher.EXE", "old"}, {"other.exe", "old"}});
  server_.publish("core/", v1, meta("core"), "1.0.0.0");
  hx::testing::installCopy(v1, server_.root() / "core", dir_.path());
  server_.publish("core/", source("core2", {{"Launcher.EXE", "new"}, {"other.exe", "new"}}),
                  meta("core"), "2.0.0.0");
  Poco::Event cancel(Poco::Event::EVENT_MANUALRESET);
  ASSERT_TRUE(SystemPatcher().startPatch("", "", cancel, true));
  EXPECT_EQ(fileText(dir_.path() / "Launcher.EXE"), "new");
  EXPECT_FALSE(fs::exists(dir_.path() / "Launcher.EXE.rep"));
  // Another ".exe" is staged like any other core file: the name decides, not the extension.
  EXPECT_EQ(fileText(dir_.path() / "other.exe"), "old");
  EXPECT_EQ(fileText(dir_.path() / "other.exe.rep"), "new");

  // A plug-in's file of that name is an ordinary file.
  installDemo({{"launcher.exe", "old"}});
  server_.publish("demo/", source("demo2", {{"launcher.exe", "new"}}), meta("demo"), "2.0.0.0");
  ASSERT_TRUE(patchDemo());
  EXPECT_EQ(fileText(demo("launcher.exe")), "new");
  // The one line comes from the core patch above; the plug-in's "launcher.exe" adds none.
  EXPECT_EQ(log_.Count("Patcher: Replacing LAUNCHER."), 1);
}

// The working folder has no launcher here and the one on the PATH is a decoy, placed first so that
// any search would find it.
TEST_F(SystemPatcherTest, RestartNeverSearchesThePathForTheLauncher) {
  const fs::path elsewhere = dir_.path() / "bin";
  fs::create_directories(elsewhere);
  hx::testing::writeRecordingLauncher(elsewhere, dir_.path() / "wrong.record");
  const std::string oldPath = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (elsewhere.string() + ":" + oldPath).c_str(), 1);
  // The result is kept and checked later, so that the PATH is restored before anything is judged.
  const bool result = SystemPatcher().restart();
  ::setenv("PATH", oldPath.c_str(), 1);
  EXPECT_TRUE(result);
  // The failed start shows up as a log line alone, since the return value is true regardless.
  EXPECT_TRUE(startsWithLine(log_, "Nelvor::Patch::SystemPatcher::restartException caught : "));
  // A decoy started by mistake would need a moment to write its record; checking at once could
  // miss it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(dir_.path() / "wrong.record"));
}

TEST_F(SystemPatcherTest, UpdateCheckHonoursTheMarkerAndTheVersionRule) {
  installDemo({{"a.txt", "a"}});
  const std::string marker = demo(".lastchecked").string();
  Plugin::Manifest remote;
  SystemPatcher patcher;

  // Same version: not newer; the marker is written.
  EXPECT_FALSE(patcher.needsPatch("plugins\\demo", "plugins\\demo", remote, false, false));
  EXPECT_TRUE(
      log_.Contains("Patcher: Remote version 1.0.0.0 local version 1.0.0.0 for "
                    "plugins\\demo\\"));
  ASSERT_TRUE(fs::exists(marker));

  // A marker 719 hours old keeps the server out of it; at 720 hours it is deleted and asked.
  server_.publish("demo/", source("v2", {{"a.txt", "b"}}), meta("demo"), "1.0.0.1");
  server_.clearRequests();
  age(marker, 719);
  EXPECT_FALSE(patcher.needsPatch("plugins\\demo", "plugins\\demo", remote, false, false));
  EXPECT_TRUE(log_.Contains("Patcher: plugins\\demo patched recently, skipping!"));
  EXPECT_TRUE(server_.requests().empty());
  // When the marker answers, the caller's manifest is not filled in, so its content means nothing
  // after a false result of this kind.
  Plugin::Manifest untouched;
  EXPECT_FALSE(patcher.needsPatch("plugins\\demo", "plugins\\demo", untouched, false, false));
  EXPECT_TRUE(untouched.getMetaData().Version.empty());
  age(marker, 720);
  EXPECT_TRUE(patcher.needsPatch("plugins\\demo", "plugins\\demo", remote, false, false));
  EXPECT_EQ(remote.getMetaData().Version, "1.0.0.1");
  // The stale marker is deleted, and finding a newer version writes no new one. The next unforced
  // check therefore asks again and finds the update again.
  EXPECT_FALSE(fs::exists(marker));

  // Forced: the marker is ignored (and updated the same way).
  std::ofstream(marker) << "...\n";
  EXPECT_TRUE(patcher.needsPatch("plugins\\demo", "plugins\\demo", remote, true, false));
  EXPECT_FALSE(fs::exists(marker));

  struct Case {
    const char* local;
    const char* remote;
    bool newer;
  } cases[] = {{"1.2.0.10", "1.2.0.9", false},
               {"1.2.0.9", "1.2.1.0", true},
               {"1.2.0", "1.2.0.1", false},
               {"3.0.0.0", "3.0.0.0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.local) + " -> " + c.remote);
    const fs::path empty = source("empty", {});
    server_.publish("demo/", empty, meta("demo"), c.local);
    // The install has to come between the two publishes: it copies the manifest with the local
    // version before the second publish replaces the tree.
    hx::testing::installCopy(empty, server_.root() / "demo", demo());
    server_.publish("demo/", empty, meta("demo"), c.remote);
    Plugin::Manifest fetched;
    EXPECT_EQ(patcher.needsPatch("plugins\\demo", "plugins\\demo", fetched, true, false), c.newer);
  }

  // An unreachable server: not newer, and the marker is written so the next check waits.
  server_.answer("/demo/manifest.xml", 500);
  // The last case of the table was not newer and so left a marker, which would keep this unforced
  // check from reaching the server.
  fs::remove(marker);
  EXPECT_FALSE(patcher.needsPatch("plugins\\demo", "plugins\\demo", remote, false, false));
  EXPECT_TRUE(log_.Contains("Patcher: Unable to load remote manifest plugins\\demo\\"));
  EXPECT_TRUE(fs::exists(marker));
}

// The checks are forced throughout, so no marker can be the reason for a false answer.
TEST_F(SystemPatcherTest, UpdateCheckRefusals) {
  SystemPatcher patcher;
  Plugin::Manifest remote;
  fs::create_directories(demo());
  EXPECT_FALSE(patcher.needsPatch("plugins\\demo", "plugins\\demo", remote, true, false));
  EXPECT_TRUE(log_.Contains("Patcher: Manifest missing. Skippingplugins\\demo\\"));

  Plugin::Manifest bare(meta("demo"));
  ASSERT_TRUE(hx::testing::writeSigned(bare, demo("manifest.xml").string()));
  EXPECT_FALSE(patcher.needsPatch("plugins\\demo", "plugins\\demo", remote, true, false));
  EXPECT_TRUE(log_.Contains("Patcher: Invalid Manifest. Skipping: plugins\\demo\\"));

  // A plug-in must suit the running platform; the core is not asked that.
  installDemo({});
  auto other = meta("demo");
  other.CompatibleVersion = "9\\.9";
  server_.publish("demo/", source("v2", {}), other, "2.0.0.0");
  EXPECT_FALSE(patcher.needsPatch("plugins\\demo", "plugins\\demo", remote, true, false));
  EXPECT_TRUE(log_.Contains("Patcher: Failed to meet Manifest Requirementsplugins\\demo\\"));
  // The same remote manifest passes once the core flag is set, which shows that the platform
  // requirement alone had stopped it.
  EXPECT_TRUE(patcher.needsPatch("plugins\\demo", "plugins\\demo", remote, true, true));
}

// Installs one plug-in completely, one without a base URL and one with a failing file, and
// compares the files and markers that remain.
TEST_F(SystemPatcherTest, InstallLeavesTheNewPluginSuspended) {
  const fs::path v1 = source("fresh", {{"fresh.txt", "fresh"}, {"data/d.txt", "d"}});
  const std::string baseURL = server_.publish("fresh/", v1, meta("fresh"), "1.0.0.0");
  Poco::Event cancel(Poco::Event::EVENT_MANUALRESET);
  SystemPatcher patcher;
  ASSERT_TRUE(patcher.installPlugin("plugins\\fresh", baseURL, cancel));
  const fs::path folder = dir_.path() / "plugins" / "fresh";
  EXPECT_EQ(fileText(folder / "fresh.txt"), "fresh");
  EXPECT_EQ(fileText(folder / "data" / "d.txt"), "d");
  EXPECT_TRUE(fs::exists(folder / "manifest.xml"));
  // The marker for an install in progress is gone at the end, and the one that suspends the
  // plug-in has taken its place.
  EXPECT_FALSE(patcher.isPluginPartlyInstalled("plugins\\fresh"));
  EXPECT_TRUE(patcher.isPluginSuspended("plugins\\fresh"));
  EXPECT_EQ(fileText(folder / ".suspendplugin"), "...\n");

  // An empty base URL: false, nothing but the folder.
  ASSERT_FALSE(patcher.installPlugin("plugins\\empty", "", cancel));
  EXPECT_TRUE(log_.Contains("PluginPatcher:  Invalid Manifest. Skipping: plugins\\empty"));
  EXPECT_TRUE(fs::is_directory(dir_.path() / "plugins" / "empty"));
  // The refusal comes before any marker is written.
  EXPECT_TRUE(fs::is_empty(dir_.path() / "plugins" / "empty"));

  // A failing patch keeps what it fetched, writes no manifest and still suspends.
  server_.answer("/fresh/fresh.txt.gz", 404);
  ASSERT_FALSE(patcher.installPlugin("plugins\\broken", baseURL, cancel));
  const fs::path broken = dir_.path() / "plugins" / "broken";
  EXPECT_EQ(fileText(broken / "data" / "d.txt.rep"), "d");
  EXPECT_FALSE(fs::exists(broken / "manifest.xml"));
  // The progress marker is removed after a failure as well, so what keeps this incomplete plug-in
  // from being loaded is the suspend marker.
  EXPECT_FALSE(fs::exists(broken / ".installinprogress"));
  EXPECT_TRUE(fs::exists(broken / ".suspendplugin"));
}

// Folder arguments vary on purpose between both kinds of slash, with and without a trailing one,
// and have to reach the same folder.
TEST_F(SystemPatcherTest, PluginStateOperations) {
  SystemPatcher patcher;
  fs::create_directories(demo());
  EXPECT_FALSE(patcher.isPluginSuspended("plugins\\demo\\"));
  EXPECT_TRUE(patcher.resumePlugin("plugins\\demo"));  // no marker: true
  EXPECT_TRUE(patcher.suspendPlugin("plugins/demo/"));
  EXPECT_TRUE(patcher.isPluginSuspended("plugins\\demo"));
  EXPECT_TRUE(patcher.resumePlugin("plugins\\demo"));
  EXPECT_FALSE(patcher.isPluginSuspended("plugins\\demo"));
  // The marker cannot be created because its folder does not exist, and suspending does not create
  // it.
  EXPECT_FALSE(patcher.suspendPlugin("plugins\\missing"));  // cannot be opened, no message
  EXPECT_FALSE(startsWithLine(log_, "Nelvor::Patch::SystemPatcher::suspendPlugin"));

  // Installed: a sub-folder whose manifest names the plug-in, letter case aside.
  Plugin::Manifest::ManifestData wanted = meta("Demo");
  // The "demo" folder exists at this point but has no manifest, so it does not count; a plug-ins
  // folder that does not exist gives false as well.
  EXPECT_FALSE(patcher.isPluginInstalled("plugins", wanted));
  EXPECT_FALSE(patcher.isPluginInstalled("nowhere", wanted));
  installDemo({{"a.txt", "a"}});
  EXPECT_TRUE(patcher.isPluginInstalled("plugins", wanted));
  std::ofstream(demo(".installinprogress")) << "...\n";
  EXPECT_TRUE(patcher.isPluginPartlyInstalled("plugins\\demo"));
  EXPECT_FALSE(patcher.isPluginInstalled("plugins\\", wanted));
  fs::remove(demo(".installinprogress"));
  // A leading dot hides the folder although its manifest is still in place. The rename is undone
  // below because the uninstall needs the folder.
  fs::rename(demo(), dir_.path() / "plugins" / ".demo");
  EXPECT_FALSE(patcher.isPluginInstalled("plugins\\", wanted));
  fs::rename(dir_.path() / "plugins" / ".demo", demo());

  EXPECT_TRUE(patcher.uninstallPlugin("plugins\\demo"));
  EXPECT_FALSE(fs::exists(demo()));
  // Uninstalling a folder that is already gone succeeds, since the result says whether the folder
  // is absent.
  EXPECT_TRUE(patcher.uninstallPlugin("plugins\\demo"));
}

}  // namespace
}  // namespace Nelvor::Patch
