/*
 * Drives PluginLoader and ScriptLoader against real fixture libraries and folders and checks the
 * order of service calls, the log lines and the state left behind. The fixture services write
 * their calls to a file named by an environment variable, which Events sets and reads back, while
 * LogCapture holds the log output. Several tests put the loader in an inner block, so that its
 * destructor has run before the final checks.
 */
#include "platform/plugin/plugin_loader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/misc/temp_dir_test_util.h"
#include "platform/misc/testing/fake_system_info.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/plugin/script_loader.h"
#include "platform/plugin/testing/signing_keys.h"
#include "platform/util/path.h"

namespace Nelvor::Plugin {
namespace {

namespace fs = std::filesystem;
using hx::testing::LogCapture;

const fs::path kFixtures = HX_PLUGIN_FIXTURES;

// Collects what the fixture services record.
class Events {
 public:
  // Replaces any value left in the environment. The fixtures run in this process and so see the
  // variable; the destructor removes it to keep later tests from writing to this file.
  explicit Events(const fs::path& file) : file_(file) {
    setenv("HX_PLUGIN_EVENTS", file.c_str(), 1);
  }
  ~Events() { unsetenv("HX_PLUGIN_EVENTS"); }
  // Reads the file afresh on each call, so the result covers calls made up to now. A file that
  // does not exist, as after clear, gives an empty list.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(file_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void clear() const { fs::remove(file_); }

 private:
  fs::path file_;
};

TEST(PluginLoaderTest, CreatesServicesInClassOrderAndDrivesThem) {
  Nelvor::testing::ScratchDir dir("loader_two");
  Events events(dir.path() / "events");
  LogCapture log("");
  const std::string path = (kFixtures / "two_services.dll").string();
  {
    PluginLoader loader;
    EXPECT_FALSE(loader.unload());  // never loaded
    ASSERT_TRUE(loader.load(path, kFixtures.string(), {"dep_one", "dep_two"}));
    EXPECT_TRUE(loader.isLoaded());
    EXPECT_EQ(loader.getServiceNames(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(loader.getName(), "two_services");
    EXPECT_EQ(loader.getDescription(), "Plug-in & fixture");
    EXPECT_EQ(loader.getVersion(), "1.2.3.4");
    EXPECT_EQ(loader.getPluginType(), "ApplicationPlugin");
    EXPECT_EQ(loader.getPluginURL(), "/plugins/two_services");
    EXPECT_EQ(loader.getAuthentication(), "");
    EXPECT_EQ(loader.getBasePath(), kFixtures.string());
    EXPECT_TRUE(log.Contains("Loading : A::" + path));
    std::string deps;
    // The expected text gets its separator from the same helper that load uses, so the check does
    // not depend on the platform's separator.
    Util::addEndingSeparator(kFixtures.string(), deps);
    EXPECT_TRUE(log.Contains("Loading SharedLibrary Dependency: " + deps + "dep_one.dll"));

    // If this stop reached the services, additional shutdown lines would show up in the event list
    // compared at the end.
    EXPECT_TRUE(loader.stop());  // not started: calls nothing
    EXPECT_TRUE(loader.init("C:\\p\\"));
    EXPECT_TRUE(loader.start());
    EXPECT_TRUE(loader.isStarted());
    EXPECT_TRUE(loader.stop());
    EXPECT_TRUE(loader.unload());
    EXPECT_FALSE(loader.isLoaded());
    EXPECT_EQ(loader.getServiceNames().size(), 2u);  // names stay
    // Counted before the destructor runs, so both dependencies were released by unload itself.
    EXPECT_EQ(log.Count("UnLoading SharedLibrary Dependency"), 2);
  }
  // The complete list also proves that the destructor adds nothing after an explicit stop and
  // unload: there is one shutdown and one destroy per service. Shutdown runs in class order here,
  // unlike the reverse order after a failed start.
  EXPECT_EQ(events.lines(),
            (std::vector<std::string>{"A create", "B create", "A init C:\\p\\", "B init C:\\p\\",
                                      "A startup", "B startup", "A shutdown", "B shutdown",
                                      "A destroy", "B destroy"}));
}

TEST(PluginLoaderTest, DestructorStopsAndUnloads) {
  Nelvor::testing::ScratchDir dir("loader_dtor");
  Events events(dir.path() / "events");
  {
    PluginLoader loader;
    ASSERT_TRUE(loader.load((kFixtures / "two_services.dll").string(), "", {}));
    ASSERT_TRUE(loader.start());
  }
  const auto lines = events.lines();
  // Must be an ASSERT: with fewer than four lines, lines.end() - 4 below would point before the
  // start of the vector.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
            (std::vector<std::string>{"A shutdown", "B shutdown", "A destroy", "B destroy"}));
}

TEST(PluginLoaderTest, PartFailedStartShutsTheStartedServicesDown) {
  Nelvor::testing::ScratchDir dir("loader_start_fails");
  Events events(dir.path() / "events");
  PluginLoader loader;
  ASSERT_TRUE(loader.load((kFixtures / "start_fails.dll").string(), "", {}));
  // Drops the lines written during load, so that the next comparison sees the start sequence
  // alone.
  events.clear();
  EXPECT_FALSE(loader.start());
  EXPECT_FALSE(loader.isStarted());
  // B refused its own startup and therefore gets no shutdown; A, the one service that did start,
  // is shut down once.
  EXPECT_EQ(events.lines(),
            (std::vector<std::string>{"A startup", "B startup refused", "A shutdown"}));
  events.clear();
  // The failed start left m_isStarted false, so stop succeeds without shutting A down a second
  // time.
  EXPECT_TRUE(loader.stop());
  EXPECT_TRUE(events.lines().empty());
}

TEST(PluginLoaderTest, FailedLoadsAreLoggedAndLeaveNothingLoaded) {
  Nelvor::testing::ScratchDir dir("loader_failures");
  struct Case {
    std::string library;
    std::vector<std::string> dependencies;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"no_manifest.dll", {}, "No manifest in "},
      {"mismatch.dll", {}, "Manifest class mismatch in "},
      {"missing.dll", {}, "Library Load Exception: "},
      {"two_services.dll", {"dep_one", "dep_missing"}, "Library Load Exception: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    LogCapture log("");
    {
      PluginLoader loader;
      EXPECT_FALSE(
          loader.load((kFixtures / c.library).string(), kFixtures.string(), c.dependencies));
      EXPECT_FALSE(loader.isLoaded());
      bool found = false;
      for (const auto& line : log.Lines()) {
        // The prefix has no space before its colon, which matches the handlers for
        // LibraryLoadException and NotFoundException; the general handlers log "Library Load
        // Exception : " and would not count. rfind with position 0 tests for a prefix.
        found |= line.rfind("Library Load Exception: ", 0) == 0 &&
                 line.find(c.line) != std::string::npos;
      }
      EXPECT_TRUE(found);
    }
    // Checked after the loader is destroyed, since a failed load leaves its dependencies to the
    // destructor. In the last case dep_one was loaded before dep_missing failed, which makes one
    // unload line; the other cases name no dependencies.
    EXPECT_EQ(log.Count("UnLoading SharedLibrary Dependency"), c.dependencies.empty() ? 0 : 1);
  }
}

TEST(PluginLoaderTest, LibraryWithoutTextExportsHasEmptyTexts) {
  PluginLoader loader;
  ASSERT_TRUE(loader.load((kFixtures / "no_exports.dll").string(), "", {}));
  EXPECT_EQ(loader.getName(), "");
  EXPECT_EQ(loader.getPluginType(), "");
  EXPECT_EQ(loader.getVersion(), "");
  EXPECT_EQ(loader.getDescription(), "");
  EXPECT_EQ(loader.getPluginURL(), "");
}

TEST(PluginLoaderTest, ServiceExceptionsAreLoggedAtFatalLevel) {
  LogCapture log("");
  PluginLoader loader;
  ASSERT_TRUE(loader.load((kFixtures / "throwing.dll").string(), "", {}));
  EXPECT_FALSE(loader.init("x\\"));
  // The text is built from displayText "I/O error: init broke", then what "I/O error", then
  // message "init broke", joined by the separators in guarded.
  EXPECT_TRUE(log.Contains(
      "PluginLoader init Caught UnHandled Poco::Exception : I/O error: init broke: I/O error : "
      "init broke for A"));
  // Makes the fixture's startup throw for the first start; once the variable is removed, the same
  // loader starts normally.
  setenv("HX_PLUGIN_STARTUP_THROWS", "1", 1);
  EXPECT_FALSE(loader.start());
  unsetenv("HX_PLUGIN_STARTUP_THROWS");
  EXPECT_TRUE(
      log.Contains("PluginLoader startup Caught UnHandled std::exception : startup broke for A"));
  EXPECT_FALSE(loader.isStarted());
  // A shutdown that throws something else is logged, and the stop completes.
  ASSERT_TRUE(loader.start());
  EXPECT_TRUE(loader.stop());
  EXPECT_FALSE(loader.isStarted());
  // The two spaces before "for" are expected: guarded joins "Unknown Exception " and " for ".
  EXPECT_TRUE(log.Contains("PluginLoader stop Caught UnHandled Unknown Exception  for A"));
}

TEST(PluginLoaderTest, BareNamesAreLookedForBesideTheProgramThenInTheWorkingFolder) {
  Nelvor::testing::ScratchDir dir("loader_bare");
  hx::testing::FakeSystemInfo info;
  info.programFolder = (dir.path() / "bin").string();
  info.workingFolder = (dir.path() / "work").string();
  Util::setSystemInfo(&info);
  fs::create_directories(dir.path() / "bin");
  fs::create_directories(dir.path() / "work");
  fs::copy_file(kFixtures / "two_services.dll", dir.path() / "work/core.dll");
  // The copy in the working folder is found while the program folder has none. Once a second copy
  // is in "bin", the same name must resolve there, which proves the order of the search.
  EXPECT_EQ(PluginLoader::locateLibrary("core.dll"), (dir.path() / "work/core.dll").string());
  fs::copy_file(kFixtures / "two_services.dll", dir.path() / "bin/core.dll");
  EXPECT_EQ(PluginLoader::locateLibrary("core.dll"), (dir.path() / "bin/core.dll").string());
  {
    PluginLoader loader;
    EXPECT_TRUE(loader.load("core.dll", "", {}));
    // An empty base path names a dependency by its bare name, looked for the same way.
    PluginLoader withDependency;
    // dep_one.dll is in neither folder yet, so the lookup yields "./dep_one.dll" and the load
    // fails before core.dll is tried. After the copy into "work" the same call succeeds.
    EXPECT_FALSE(withDependency.load("core.dll", "", {"dep_one"}));
    fs::copy_file(kFixtures / "dep_one.dll", dir.path() / "work/dep_one.dll");
    PluginLoader found;
    EXPECT_TRUE(found.load("core.dll", "", {"dep_one"}));
  }
  // Never through the system's search: libc is not found by its bare name.
  PluginLoader system;
  EXPECT_FALSE(system.load("libc.so.6", "", {}));
  // The fake is a local object, so the global pointer to it must be reset before the test returns.
  Util::setSystemInfo(nullptr);
}

TEST(ScriptLoaderTest, ReadsItsManifestAndKeepsOnlyFlags) {
  Nelvor::testing::ScratchDir dir("script_loader");
  LogCapture log("");
  fs::create_directories(dir.path() / "empty");
  ScriptLoader missing;
  const std::string emptyFolder = (dir.path() / "empty").string() + "\\";
  EXPECT_FALSE(missing.load(emptyFolder, "", {}));
  std::string folder;
  Util::addEndingSeparator(emptyFolder, folder);
  EXPECT_TRUE(log.Contains("Plugin " + folder +
                           " is missing a manifest or has bad manifest data. Ignoring"));

  fs::create_directories(dir.path() / "web");
  auto meta = hx::testing::localMeta("web");
  meta.Description = "A web app";
  meta.AppURL = "/web";
  meta.Authentication = "none";
  ASSERT_TRUE(Manifest(meta).writeData((dir.path() / "web/manifest.xml").string()));
  ScriptLoader loader;
  // The dependency name matches no library, yet the load succeeds: a script plug-in loads no
  // shared libraries.
  ASSERT_TRUE(loader.load((dir.path() / "web").string() + "\\", "base", {"ignored"}));
  EXPECT_EQ(loader.getName(), "web");
  EXPECT_EQ(loader.getPluginType(), "ApplicationPlugin");
  EXPECT_EQ(loader.getDescription(), "A web app");
  EXPECT_EQ(loader.getPluginURL(), "/web");
  EXPECT_EQ(loader.getAuthentication(), "none");
  EXPECT_EQ(loader.getBasePath(), "base");
  EXPECT_TRUE(loader.getServiceNames().empty());
  EXPECT_TRUE(loader.init("x"));
  EXPECT_TRUE(loader.start());
  EXPECT_TRUE(loader.isStarted());
  EXPECT_TRUE(loader.stop());
  EXPECT_FALSE(loader.isStarted());
  // Unlike PluginLoader, a script loader reports false from unload and stays loaded.
  EXPECT_FALSE(loader.unload());
  EXPECT_TRUE(loader.isLoaded());
}

}  // namespace
}  // namespace Nelvor::Plugin
