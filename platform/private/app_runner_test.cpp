/*
 * Checks how the application starts, reports its configuration and shuts down. The first tests
 * call AppRunner's functions in the test process and compare what they return. The later ones
 * build an installation in a scratch folder, run the host program from it as a separate process,
 * and judge the run by its output lines, error text, log file and plug-in record. Configuration
 * files, plug-ins and environment variables must be in place before a host is launched, because
 * they are how a test steers the start-up. Commands that depend on a running application are sent
 * after the host has printed "startup done".
 */
#include "platform/private/app_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/testing/fake_error_box.h"
#include "os/testing/report_file.h"
#include "os/testing/fake_named_mutexes.h"
#include "platform/misc/ini_config_manager.h"
#include "platform/misc/settings.h"
#include "platform/misc/temp_dir_test_util.h"
#include "platform/misc/testing/scratch_folder.h"
#include "platform/misc/testing/zip_archive.h"
#include "platform/private/testing/host_process.h"

namespace Nelvor::Misc {
namespace {

namespace fs = std::filesystem;
using Nelvor::testing::entry;
using Nelvor::testing::rowDocument;

// The language and country are matched as a pair, so "fr-CA" gives french but a bare "fr" or a
// third part as in "fr-CA-x" falls back to english. Blanks around the parts are ignored: " de - CH
// " still gives german. A pair without a translation, such as "pt-BR" or "zh-MO", also gives
// english.
TEST(AppRunnerLanguageTest, LocaleGivesTheLanguageOfTheWebInterface) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"zh-CN", "chinese-simplified"},
      {"zh-SG", "chinese-simplified"},
      {"zh-HK", "chinese-traditional"},
      {"zh-TW", "chinese-traditional"},
      {"fr-CA", "french"},
      {"fr-FR", "french"},
      {"es-MX", "spanish"},
      {"nl-BE", "dutch"},
      {"it-IT", "italian"},
      {"de-AT", "german"},
      {"ko-KR", "korean"},
      {"pt-BR", "english"},
      {"en-US", "english"},
      {"", "english"},
      {"fr", "english"},
      {"fr-CA-x", "english"},
      {" de - CH ", "german"},
      {"zh-MO", "english"},
  };
  for (const auto& [locale, language] : cases) {
    // The locale is quoted in the failure message so that the empty one and the one with blanks
    // can be told apart.
    EXPECT_EQ(AppRunner::languageForLocale(locale), language) << "locale \"" << locale << "\"";
  }
}

// The positions are part of the check: inserting or dropping an option shifts the later ones, so
// the count and the indexes below have to be changed together.
TEST(AppRunnerBannerTest, ListsEveryBuildOptionBetweenTwoRules) {
  const std::vector<std::string> lines = AppRunner::configurationBanner();
  // Two rules and 78 option lines make 80. The check is fatal because the indexes below, up to 78,
  // would otherwise read past the end of a shorter banner.
  ASSERT_EQ(lines.size(), 80u);
  const std::string rule(33, '-');
  EXPECT_EQ(lines.front(), rule);
  EXPECT_EQ(lines.back(), rule);
  EXPECT_EQ(lines[1], "NELVOR_WIN32");
  EXPECT_EQ(lines[2], "DEFAULT_CHECK_UPDATE_INTERVAL = 30 * 24");
  EXPECT_EQ(lines[3], "DEFAULT_WEBUI_LANGUAGE = \"english\"");
  EXPECT_EQ(lines[7], "NELVOR_USE_OEM_TAG = \"\"");
  EXPECT_EQ(lines[14], "NELVOR_HAS_INT64 = NELVOR_HAS_INT64");
  EXPECT_EQ(lines[18], "NELVOR_WIN32_NAMED_MUTEX = \"NelvorApplicationMutex\"");
  EXPECT_EQ(lines[21], "NELVOR_DEVICE_NAME = \"COMPUTER\";");
  EXPECT_EQ(lines[24], "NELVOR_SHOW_MACID_IN_LOG = NELVOR_SHOW_MACID_IN_LOG");
  EXPECT_EQ(lines[74], "NELVOR_ENABLE_POPEN_PROCESS_SUPPORT = NELVOR_ENABLE_POPEN_PROCESS_SUPPORT");
  EXPECT_EQ(lines[75], "NELVOR_PREPARE_VIDEO = 1");
  EXPECT_EQ(lines[78], "NELVOR_INDEXING_ENABLED = NELVOR_INDEXING_ENABLED");
}

// Writes straight into the inherited row_, so that a test can build a settings row without any
// configuration file.
class TestSettingsRow : public SettingsRow {
 public:
  void set(const std::string& name, const Data::VariantField& value) { row_[name] = value; }
};

// The row's own toString output serves as the reference: an ordinary setting must come out exactly
// as printed there, while a secret one keeps its name and has its value replaced by asterisks.
TEST(AppRunnerSettingsLinesTest, OneLinePerSettingWithSecretsMasked) {
  TestSettingsRow settings;
  settings.set("RSSURL", Data::VariantField("http://feed.example/news"));
  settings.set("HttpPort", Data::VariantField(10001));
  settings.set("SignaturePassPhrase", Data::VariantField("phrase-of-the-keys"));
  settings.set("GuestCookieTokenA", Data::VariantField("k3Yp"));
  settings.set("ProxyPassword", Data::VariantField("hunter22"));

  const std::vector<std::string> lines = AppRunner::settingsLines(settings);
  std::ostringstream plain;
  // Printing the whole row gives one text with a line per setting, which is split below so that
  // line i of the result can be held against line i of the reference.
  settings.row().toString(plain);
  std::vector<std::string> expected;
  std::istringstream in(plain.str());
  for (std::string line; std::getline(in, line);) expected.push_back(line);
  // Both sizes are checked fatally before the loop, since it uses one index for both lists.
  ASSERT_EQ(lines.size(), 5u);
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The kind of line is found from the name in it and not from its position, so the test doesn't
    // depend on the order in which the row prints its settings.
    const bool secret = lines[i].find("GuestCookieTokenA") != std::string::npos ||
                        lines[i].find("SignaturePassPhrase") != std::string::npos ||
                        lines[i].find("ProxyPassword") != std::string::npos;
    if (secret) {
      // The mask has eight asterisks although the values have 18, 4 and 8 characters, so a masked
      // line doesn't give away the length of the value.
      EXPECT_NE(lines[i].find("] = ********"), std::string::npos) << lines[i];
    } else {
      EXPECT_EQ(lines[i], expected[i]);
    }
    // Looked for in the ordinary lines too, so a secret value that slipped into a neighbouring
    // setting's line would be caught.
    for (const char* value : {"phrase-of-the-keys", "k3Yp", "hunter22"})
      EXPECT_EQ(lines[i].find(value), std::string::npos) << lines[i];
  }
}

// Secrecy is decided from the name alone, without a value. The lower-case "guesttokenb" has to
// match as well, so the spelling of a name in a configuration file can't unmask it.
TEST(AppRunnerSettingsLinesTest, SecretSettingsAreKnownByName) {
  for (const char* name :
       {"SignaturePassPhrase", "GuestTokenA", "guesttokenb", "SMTPPassword", "ClientSecret"})
    EXPECT_TRUE(isSecretSetting(name)) << name;
  // Ordinary settings must not be masked, as the log would then lose the values needed to follow a
  // start-up.
  for (const char* name : {"RSSURL", "HttpPort", "DSBaseURL", "LogLevel", "AppRoot", "KeepLog"})
    EXPECT_FALSE(isSecretSetting(name)) << name;
}

// A runner that was never started has nothing to undo, so stop() must leave its state alone
// however often it is called. The version and product name are available without a start because
// they are static.
TEST(AppRunnerTest, StopBeforeStartOrTwiceDoesNothing) {
  hx::os::testing::FakeNamedMutexes mutexes;
  hx::os::testing::FakeErrorBox box;
  {
    // The inner block ends the runner's life before the fakes are examined, so a mutex made or a
    // box shown by its destructor would count as well.
    AppRunner runner(mutexes, box);
    EXPECT_FALSE(runner.started());
    runner.stop();
    runner.stop();
    EXPECT_FALSE(runner.started());
    EXPECT_FALSE(runner.startupDone());
    EXPECT_FALSE(runner.needsRestart());
    EXPECT_EQ(runner.getHomePageURL(), "");
    EXPECT_EQ(AppRunner::getAppVersion(), "15.90.0.36862");
    EXPECT_EQ(AppRunner::getProductName(), "Nelvor");
  }
  EXPECT_TRUE(mutexes.Created().empty());
  EXPECT_TRUE(box.ShownBoxes().empty());
}

// ---- The whole start-up, in host processes of their own ----

using testing::contains;
using testing::Host;
using testing::inOrder;
using testing::LogLine;
using testing::readFile;
using testing::readLog;
using testing::texts;
using testing::writeFile;

// An installation: the host program copied into "bin" with the platform's files beside it, the
// application root "root", the named mutexes' folder, the user's data folder and the file the
// test plug-ins record their calls in.
class RunnerProcessTest : public ::testing::Test {
 public:
  // Fixed, because the expected home pages, the logged setting and the mutex name
  // "Nelvor-http-10001" all spell it out. Each installation has its own mutex folder, so the lock
  // on this port is shared just by hosts of the same test.
  static constexpr int kPort = 10001;

  // Runs before each test, and is called again by the test that rebuilds the installation for each
  // of its cases. It doesn't create the application root, which is left to the tests or the host.
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    fs::create_directories(bin());
    // This copy doesn't overwrite: it throws if the program is already there. Calling SetUp again
    // therefore requires that the "bin" folder has been removed first.
    fs::copy_file(HX_NELVOR_HOST, program());
    // The peer domain the log is expected to name. The ending "invalid" is reserved and never
    // resolves, so the name can't lead to a real server.
    writeFile(bin() + "/domainlist.xml", rowDocument(entry("d1", "string", "test.nelvor.invalid")));
    // These three values are the ones the log is later searched for; changing one here without
    // changing the search would make that search pointless.
    writeFile(bin() + "/config.xml",
              rowDocument(entry("SignaturePassPhrase", "string", "phrase-of-the-keys") +
                          entry("GuestTokenA", "string", "k3Yp") +
                          entry("GuestTokenB", "string", "Wq7z")));
    // The core plug-in is the one a start-up cannot do without. The domain and relay plug-ins are
    // left out here, and the start-up goes on without them.
    installPlugin("two_services", "core.dll");
  }

  std::string bin() const { return scratch_.Path("bin"); }
  std::string root() const { return scratch_.Path("root"); }
  std::string program() const { return bin() + "/nelvor_host"; }
  std::string logFile() const { return root() + "/logs/nelvor.log"; }
  std::string events() const { return scratch_.Path("events"); }

  // The fixture is stored under the file name the platform looks for, so a test picks a plug-in's
  // behaviour by choosing the fixture. An existing file is replaced, which lets a test swap a
  // plug-in after SetUp.
  void installPlugin(const std::string& fixture, const std::string& as) {
    fs::copy_file(std::string(HX_PLUGIN_FIXTURES) + "/" + fixture + ".dll", bin() + "/" + as,
                  fs::copy_options::overwrite_existing);
  }

  // An application root whose log level stays "trace": the one-time reset to "information"
  // counts as done.
  void keepTraceLevel() {
    // Both halves are needed: the level itself, and the mark in ini.db that the reset has been
    // done. Without the mark the host would put "information" back and the lines logged at lower
    // levels would be missing.
    writeFile(root() + "/configex.xml", rowDocument(entry("LogLevel", "string", "trace")));
    IniConfigManager ini;
    ini.openDB(root() + "/ini.db", "");
    ini.setConfigValue("NELVOR", "TRACELEVEL_CHANGED", "1");
  }

  // Points the mutexes, the user data and the plug-in record into the scratch folder, so that a
  // run doesn't meet a real installation. Empty LC_ALL and LC_MESSAGES count as unset, which
  // leaves LANG to decide: "fr_CA.UTF-8" becomes the locale "fr-CA" and then the language french.
  std::vector<std::pair<std::string, std::string>> environment() const {
    return {{"HX_OS_MUTEX_DIR", scratch_.Path("mutexes")},
            {"XDG_DATA_HOME", scratch_.Path("userdata")},
            {"HX_PLUGIN_EVENTS", events()},
            {"LC_ALL", ""},
            {"LC_MESSAGES", ""},
            {"LANG", "fr_CA.UTF-8"}};
  }

  // The host with the application root and port of the installation.
  std::unique_ptr<Host> launch() {
    return launchWith({"--app-root", root(), "--http-port", std::to_string(kPort)});
  }
  // Passes the arguments as they are, without a root or a port. Tests use it when the value has to
  // come from localconfig.xml or from the defaults.
  std::unique_ptr<Host> launchWith(const std::vector<std::string>& args) {
    return std::make_unique<Host>(program(), args, environment());
  }

  hx::testing::ScratchFolder scratch_{"hx-app-runner"};
};

// Follows one complete run with a missing domain plug-in and a relay plug-in that fails to start.
// Neither stops the start-up, and both are still reported as unloaded during the shutdown.
TEST_F(RunnerProcessTest, StartsInOrderAndShutsDownInReverse) {
  keepTraceLevel();
  installPlugin("start_fails", "relay.dll");
  auto host = launch();
  // The commands wait for this line because the start-up runs on another thread and the answers
  // below belong to a finished one.
  ASSERT_TRUE(host->waitForLine("startup done"));
  // Asked twice on purpose: the first answer is 1 and the second 0, so asking also uses up the
  // first-time state.
  host->send("first-time-run");
  host->send("first-time-run");
  host->send("home-page");
  host->send("stop");
  EXPECT_EQ(host->finish(), 0);
  EXPECT_EQ(
      host->outputLines(),
      (std::vector<std::string>{"started", "startup done", "first time run: 1", "first time run: 0",
                                "home page: http://127.0.0.1:10001", "stopped"}));
  EXPECT_EQ(host->errors(), "");

  const std::vector<LogLine> log = readLog(logFile());
  const std::vector<std::string> lines = texts(log);
  // Other lines may lie between the listed ones: of the 78 banner options, for instance, just two
  // are named here between the rules.
  EXPECT_TRUE(inOrder(lines, {
                                 "***********STARTING*****NELVOR**********",
                                 "Running System Version : 15.90.0.36862",
                                 "Running Message Version : 0.0.0.1",
                                 "Using AppRoot : " + root(),
                                 "Using PeerDomain : test.nelvor.invalid",
                                 "Using PluginListURL : ",
                                 std::string(33, '-'),
                                 "NELVOR_WIN32",
                                 "NELVOR_PREPARE_VIDEO = 1",
                                 std::string(33, '-'),
                                 "Win32 OEM CP: UTF-8 ACP: UTF-8",
                                 "Failed to load Master translations PO Directory",
                                 "Locale : fr-CA",
                                 "Default Language : french",
                                 "Setting language to french",
                                 "Failed to locate plugin: domain.dll",
                                 "Continuing without Domain Plugin..",
                                 "Failed to start plugin: relay.dll",
                                 "Continuing without Relay Plugin..",
                                 "Unable to Login with Profile Credentials!",
                                 "Shutting down Nelvor",
                                 "Domain Plugin unloaded",
                                 "Relay Plugin unloaded",
                                 "Shutting Deferrerd Message Dispatcher",
                                 "Shutting Message Dispatcher",
                                 "Shutting down...GoodBye!",
                                 std::string(38, '*'),
                             }));
  // The closing line must be the very last, so nothing may be logged once the shutdown has said
  // goodbye.
  EXPECT_EQ(lines.back(), std::string(38, '*'));
  // The start-up runs on its own thread; the shutdown on the host's.
  for (const LogLine& line : log) {
    if (line.text == "Using PeerDomain : test.nelvor.invalid" ||
        line.text == "Unable to Login with Profile Credentials!") {
      EXPECT_EQ(line.thread, "AppStarter");
    }
    if (line.text == "Shutting down Nelvor") {
      EXPECT_NE(line.thread, "AppStarter");
    }
  }
  // Settings are logged one a line; the pass phrase only masked.
  EXPECT_TRUE(contains(lines, "    [HttpPort       ] = 10001               "));
  // The raw text of the log is searched, not the parsed lines, so a secret is found wherever in
  // the file it was written.
  const std::string written = readFile(logFile());
  for (const char* secret : {"phrase-of-the-keys", "k3Yp", "Wq7z"})
    EXPECT_EQ(written.find(secret), std::string::npos) << secret;
  // Names are padded to 15 characters: "GuestTokenA" has 11 and gets four blanks.
  // "SignaturePassPhrase" has 19, so it is written in full without padding.
  for (const char* name : {"[SignaturePassPhrase] = ********", "[GuestTokenA    ] = ********",
                           "[GuestTokenB    ] = ********"})
    EXPECT_NE(written.find(name), std::string::npos) << name;

  // The core's services ran from the start-up to the shutdown.
  const std::string calls = readFile(events());
  // Both services of the core plug-in are started, A before B. B refuses, and the run above
  // reached "startup done" all the same.
  EXPECT_NE(calls.find("A startup\nB startup\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("B startup refused"), std::string::npos) << calls;
  EXPECT_LT(calls.find("B startup refused"), calls.find("A shutdown")) << calls;
}

// The missing domain plug-in serves as the probe: its message is logged at "trace" but not at
// "information", so its absence shows which level was in force.
TEST_F(RunnerProcessTest, LogLevelIsResetToInformationOnceAndUnknownLevelsGiveInformation) {
  // First run: "trace" in configex.xml goes back to "information".
  writeFile(root() + "/configex.xml", rowDocument(entry("LogLevel", "string", "trace")));
  // No mark has been stored in ini.db here, so this run performs the reset and writes the new
  // level back to configex.xml.
  auto first = launch();
  EXPECT_EQ(first->finish(), 0);
  EXPECT_NE(readFile(root() + "/configex.xml").find("information"), std::string::npos);
  EXPECT_FALSE(contains(texts(readLog(logFile())), "Failed to locate plugin: domain.dll"));

  // Later runs keep the stored level; one that names no level logs as "information" does.
  writeFile(root() + "/configex.xml", rowDocument(entry("LogLevel", "string", "chatty")));
  // The old log is removed so that the lines checked below can only come from the second run.
  fs::remove(logFile());
  auto second = launch();
  EXPECT_EQ(second->finish(), 0);
  const std::vector<std::string> lines = texts(readLog(logFile()));
  // A line logged at "information" is required as well; otherwise a level that silenced everything
  // would pass the check on the missing line.
  EXPECT_TRUE(contains(lines, "Using PeerDomain : test.nelvor.invalid"));
  EXPECT_FALSE(contains(lines, "Failed to locate plugin: domain.dll"));
  EXPECT_TRUE(contains(lines, "Shutting down...GoodBye!"));
}

// How a start-up that cannot complete ends.
struct FailureCase {
  const char* name;
  bool service;  // the host runs as a service: no error box
  // Breaks one thing in an installation that is otherwise complete. It gets the fixture as an
  // argument because the cases are built before the installation they change.
  std::function<void(RunnerProcessTest&)> prepare;
  std::vector<std::string> logged;  // in this order; empty: no log at all
  std::vector<std::string> output;  // the host's lines
};

// Whatever goes wrong, the host asks for its own shutdown, stops and returns 0; the failure shows
// in its output, its error text and its log, not in the exit code.
TEST_F(RunnerProcessTest, FailedStartUpsEndAndAskForTheEnd) {
  // The output of a start-up that is given up. A missing core is different: there the start-up
  // itself completes and the shutdown is requested afterwards, so that case lists "startup done".
  const std::vector<std::string> failed = {"started", "startup failed", "shutdown requested",
                                           "stopped"};
  const std::vector<FailureCase> cases = {
      {"empty domain list",
       false,
       [](RunnerProcessTest& t) { writeFile(t.bin() + "/domainlist.xml", rowDocument("")); },
       {"Using PeerDomain : ", "Invalid PeerDomain. Aborting!"},
       failed},
      {"no domain list, as a service",
       true,
       [](RunnerProcessTest& t) { fs::remove(t.bin() + "/domainlist.xml"); },
       {"Using PeerDomain : ", "Invalid PeerDomain. Aborting!"},
       failed},
      {"no core",
       false,
       [](RunnerProcessTest& t) { fs::remove(t.bin() + "/core.dll"); },
       {"Failed to locate plugin: core.dll", "Unable to load Nelvor Core. Exiting Nelvor",
        "Shutting down Nelvor", "Relay Plugin unloaded", "Shutting down...GoodBye!"},
       {"started", "startup done", "shutdown requested", "stopped"}},
      {"a port that is no number",
       false,
       [](RunnerProcessTest& t) {
         // With no port on the command line the text "x" is the one converted to a number. The
         // conversion throws, and the exception is caught and logged under the name "stoi" instead
         // of ending the process.
         writeFile(t.bin() + "/localconfig.xml", rowDocument(entry("HttpPort", "string", "x")));
       },
       {"Using PeerDomain : test.nelvor.invalid", "Caught UnHandled std::exception : stoi"},
       failed},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: both folders go first, as the log and settings of the previous case lie
    // in the root and SetUp can't copy over an existing program. The trace level is written into
    // the new root, and the damage is done last so that SetUp doesn't repair it.
    fs::remove_all(root());
    fs::remove_all(bin());
    SetUp();
    keepTraceLevel();
    c.prepare(*this);
    std::vector<std::string> args = {"--app-root", root()};
    if (c.service) args.push_back("--service");
    auto host = launchWith(args);
    EXPECT_EQ(host->finish(), 0);
    EXPECT_EQ(host->outputLines(), c.output);
    // The text of the error box arrives in the host's error output, so a service, which shows no
    // box, must leave that output empty.
    if (c.service) {
      EXPECT_EQ(host->errors(), "");
    } else {
      EXPECT_NE(host->errors().find("Nelvor Start Error\nUnable to start Nelvor!\n"),
                std::string::npos)
          << host->errors();
    }
    const std::vector<std::string> lines = texts(readLog(logFile()));
    EXPECT_TRUE(inOrder(lines, c.logged));
    // The second output line tells whether the start-up was given up. If so, the ordinary shutdown
    // is not logged; in the case of the missing core it is, and its lines are part of the expected
    // log.
    if (c.output[1] == "startup failed") {
      EXPECT_FALSE(contains(lines, "Shutting down Nelvor"));
    }
  }
}

// SSLAccess changes the scheme of the home page but not its address or port.
TEST_F(RunnerProcessTest, AnHttpsFrontEndGivesAnHttpsHomePage) {
  writeFile(root() + "/configex.xml", rowDocument(entry("SSLAccess", "bool", "1")));
  auto host = launch();
  ASSERT_TRUE(host->waitForLine("startup done"));
  host->send("home-page");
  EXPECT_EQ(host->finish(), 0);
  EXPECT_TRUE(contains(host->outputLines(), "home page: https://127.0.0.1:10001"));
  EXPECT_TRUE(contains(texts(readLog(logFile())), "    SSL ENABLED"));
}

TEST_F(RunnerProcessTest, TheErrorBoxSpeaksTheUsersLanguage) {
  // The french file translates the title and the first sentence but not the hint about the system
  // tray. The hint is therefore expected in English, which shows that a text without a translation
  // is displayed as it is.
  hx::testing::writeZip(
      bin() + "/translations.zip",
      {{"english.po", ""},
       {"french.po",
        "msgid \"Nelvor Start Error\"\nmsgstr \"Erreur au lancement de Nelvor\"\n\n"
        "msgid \"Unable to start Nelvor!\"\nmsgstr \"Nelvor ne peut pas démarrer !\"\n"}});
  fs::remove(bin() + "/core.dll");  // a failure after the translations are loaded
  auto host = launch();
  EXPECT_EQ(host->finish(), 0);
  EXPECT_NE(host->errors().find("Erreur au lancement de Nelvor\nNelvor ne peut pas démarrer !\n- "
                                "Check if Nelvor is already running in your system tray\n"),
            std::string::npos)
      << host->errors();
}

// A folder can't be created below a regular file, so the root fails whatever the user's rights
// are. The error box still has to appear, since there is no log to tell the user anything.
TEST_F(RunnerProcessTest, AnApplicationRootThatCannotBeMadeEndsBeforeTheLog) {
  writeFile(scratch_.Path("file"), "not a folder");
  auto host = launchWith({"--app-root", scratch_.Path("file") + "/root"});
  EXPECT_EQ(host->finish(), 0);
  EXPECT_EQ(host->outputLines(), (std::vector<std::string>{"started", "startup failed",
                                                           "shutdown requested", "stopped"}));
  EXPECT_NE(host->errors().find("Nelvor Start Error"), std::string::npos);
  EXPECT_FALSE(fs::exists(logFile()));
}

// Both hosts share the root, the port and the mutex folder, so the second finds the name of the
// port locked. It then opens the page of the first and ends as a failed start-up.
TEST_F(RunnerProcessTest, ASecondProcessOnTheSamePortOpensTheFirstOnesPageAndEnds) {
  const std::string browser = scratch_.Path("browser.sh");
  const std::string opened = scratch_.Path("opened");
  // Stands in for the browser and appends its arguments to a file. Because it appends, a page
  // opened twice would show as a second line.
  writeFile(browser, "#!/bin/sh\necho \"$@\" >> '" + opened + "'\n");
  fs::permissions(browser, fs::perms::owner_all);
  writeFile(bin() + "/localconfig.xml",
            rowDocument(entry("BrowserLaunchCommand", "string", browser)));
  keepTraceLevel();

  auto first = launch();
  // The first host must hold the port before the second is launched; otherwise either of them
  // could win the lock.
  ASSERT_TRUE(first->waitForLine("startup done"));
  auto second = launch();
  EXPECT_EQ(second->finish(), 0);
  EXPECT_EQ(second->outputLines(), (std::vector<std::string>{"started", "startup failed",
                                                             "shutdown requested", "stopped"}));
  EXPECT_NE(second->errors().find("Nelvor Start Error"), std::string::npos);

  // The first one runs on and still holds the port.
  first->send("home-page");
  ASSERT_TRUE(first->waitForLine("home page: http://127.0.0.1:10001"));
  EXPECT_EQ(first->finish(), 0);
  EXPECT_EQ(first->outputLines().back(), "stopped");

  // The script is a process of its own and may still be writing when the second host has ended, so
  // the text is taken once its line is complete.
  EXPECT_EQ(hx::os::testing::TextOnceALineEnds(opened), "http://127.0.0.1:10001\n");
  const std::vector<std::string> lines = texts(readLog(logFile()));
  // The hosts write to the same log, so the second one's message is found here. The mutex name
  // follows "running" without a blank, and the text has to match that.
  EXPECT_TRUE(contains(lines,
                       "Unable to lock name, check if another process is already "
                       "runningNelvor-http-10001"));
}

// A root given by the host wins over AppRoot in localconfig.xml, and without either the user's
// data folder is used. The word "HOME" is not taken as a path: it asks for the user's data folder,
// or for "data" beside the program when running as a service.
TEST_F(RunnerProcessTest, ApplicationRootComesFromTheHostLocalConfigOrTheUserData) {
  struct RootCase {
    const char* name;
    std::vector<std::string> args;
    std::string localRoot;  // "AppRoot" of localconfig.xml, none when empty
    std::string logged;     // the root the log names
    std::string folder;     // where it is made
  };
  // The log names this root with backslashes while the folder on disk has forward slashes, which
  // is why each case keeps the logged text and the real folder apart.
  const std::string userRoot = scratch_.Path("userdata") + "\\Nelvor\\data";
  const std::vector<RootCase> cases = {
      {"host", {"--app-root", root()}, scratch_.Path("local"), root(), root()},
      {"local", {}, scratch_.Path("local"), scratch_.Path("local"), scratch_.Path("local")},
      {"default", {}, "", userRoot, scratch_.Path("userdata") + "/Nelvor/data"},
      {"HOME", {"--app-root", "HOME"}, "", userRoot, scratch_.Path("userdata") + "/Nelvor/data"},
      {"service", {"--app-root", "HOME", "--service"}, "", "data", bin() + "/data"},
  };
  for (const RootCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.localRoot.empty()) {
      // Clears what an earlier case left behind, since "bin" is kept between the cases. Removing a
      // file that doesn't exist is no error.
      fs::remove(bin() + "/localconfig.xml");
    } else {
      writeFile(bin() + "/localconfig.xml", rowDocument(entry("AppRoot", "string", c.localRoot)));
    }
    auto host = launchWith(c.args);
    EXPECT_EQ(host->finish(), 0);
    EXPECT_EQ(host->outputLines().at(1), "startup done");
    // Reading the log from the expected folder proves where the root was really made; the line in
    // it proves what the application calls that root.
    EXPECT_TRUE(
        contains(texts(readLog(c.folder + "/logs/nelvor.log")), "Using AppRoot : " + c.logged));
  }
}

}  // namespace
}  // namespace Nelvor::Misc
