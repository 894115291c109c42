// End to end: the host program runs the application from an installation the test lays out, and
// the test talks to it through the loopback web front end installed as its "core.dll", as a
// browser does: it creates a profile (against the loopback account service), logs it in (which
// loads the application's plug-ins), runs a media job over generated photos until the job is
// cleared about ten seconds after its end, logs out and stops the application. Further rounds
// go through the administration pages, the plug-ins, the file pages (listings, downloads, zip
// jobs, pictures, roots and favourites, with the outside services as the front end's recording
// stand-ins) and the branding settings.
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipStream.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/data/nelvor_cache_db.h"
#include "platform/data/testing/pictures.h"
#include "platform/misc/ini_config_manager.h"
#include "platform/misc/temp_dir_test_util.h"
#include "platform/misc/testing/scratch_folder.h"
#include "platform/misc/testing/zip_archive.h"
#include "platform/patch/testing/update_server.h"
#include "platform/plugin/manifest.h"
#include "platform/plugin/testing/actions.h"
#include "platform/plugin/testing/signing_keys.h"
#include "platform/private/testing/host_process.h"
#include "platform/testing/account_service.h"
#include "platform/util/checksums.h"
#include "platform/util/http.h"
#include "platform/util/readable_text.h"

namespace Nelvor::Misc {
namespace {

namespace fs = std::filesystem;
using hx::testing::FakeAccountService;
using Nelvor::testing::entry;
using Nelvor::testing::rowDocument;
using testing::contains;
using testing::Host;
using testing::inOrder;
using testing::readFile;
using testing::readLog;
using testing::texts;
using testing::writeFile;

using Clock = std::chrono::steady_clock;

// A port on the loopback interface that nothing listens on now.
int freePort() {
  Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
  const int port = probe.address().port();
  probe.close();
  return port;
}

std::string envelope(const std::string& type, int result, const std::string& message) {
  return Util::HTTP::getXMLResult(type, result, message);
}

class AppEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    account_.handle("createid", [](const FakeAccountService::Request& request) {
      return FakeAccountService::Reply::envelope("createid", 1, "account-" + request.field("id"));
    });

    // The installation: the host, the platform's files, the front end as the core, and one
    // application plug-in with a manifest signed by the key the installation trusts.
    fs::create_directories(bin());
    fs::copy_file(HX_NELVOR_HOST, bin() + "/nelvor_host");
    fs::copy_file(HX_NELVOR_FRONT_END, bin() + "/core.dll");
    writeFile(bin() + "/config.xml", rowDocument(entry("DSBaseURL", "string", account_.url())));
    writeFile(bin() + "/domainlist.xml", rowDocument(entry("d1", "string", "e2e.nelvor.invalid") +
                                                     entry("d2", "string", "e2e.nelvor.invalid")));
    hx::testing::writeZip(bin() + "/translations.zip",
                          {{"english.po", "msgid \"Save\"\nmsgstr \"Save\"\n"}});
    hx::testing::writeZip(bin() + "/resources.zip",
                          {{"standard/profile.png", Data::Testing::makePng(8, 8)},
                           {"standard/genericphoto.jpg", Data::Testing::makeJpeg(64, 64)}});
    const std::string plugin = bin() + "/plugins/recorder";
    fs::create_directories(plugin);
    fs::copy_file(std::string(HX_PLUGIN_FIXTURES) + "/two_services.dll", plugin + "/recorder.dll");
    Plugin::Manifest manifest(hx::testing::localMeta("recorder"));
    ASSERT_TRUE(hx::testing::writeSigned(manifest, plugin + "/manifest.xml"));

    // The application root trusts the test's signing key and logs at trace level.
    writeFile(root() + "/configex.xml",
              rowDocument(entry(Plugin::Manifest::kPublicKeySetting, "string",
                                hx::testing::SigningKeys::get().publicKey) +
                          entry("LogLevel", "string", "trace")));
    IniConfigManager ini;
    ini.openDB(root() + "/ini.db", "");
    ini.setConfigValue("NELVOR", "TRACELEVEL_CHANGED", "1");

    // The photos of the media job.
    fs::create_directories(media() + "/trip");
    Data::Testing::writeBytes(media() + "/a.jpg", Data::Testing::makeJpeg(800, 600));
    Data::Testing::writeBytes(media() + "/trip/b.png", Data::Testing::makePng(640, 480));
    Data::Testing::writeBytes(media() + "/c.jpg", Data::Testing::makeJpeg(300, 900));
  }

  std::string bin() const { return scratch_.Path("bin"); }
  std::string root() const { return scratch_.Path("root"); }
  std::string media() const { return scratch_.Path("media"); }
  std::string events() const { return scratch_.Path("events"); }
  // The folder that stands for the drives: C:\x is <drives>/c/x.
  std::string drives() const { return scratch_.Path("drives"); }

  std::unique_ptr<Host> launch() {
    return std::make_unique<Host>(
        bin() + "/nelvor_host",
        std::vector<std::string>{"--app-root", root(), "--http-port", std::to_string(port_)},
        std::vector<std::pair<std::string, std::string>>{
            {"HX_OS_MUTEX_DIR", scratch_.Path("mutexes")},
            {"XDG_DATA_HOME", scratch_.Path("userdata")},
            {"HX_PLUGIN_EVENTS", events()},
            {"HX_TEST_DRIVE_ROOT", drives()},
            {"SSL_CERT_FILE", account_.certs().ca.cert},
            {"LC_ALL", ""},
            {"LC_MESSAGES", ""},
            {"LANG", "en_US.UTF-8"}});
  }

  // One request through the front end; the session cookie goes along once there is one.
  httplib::Result ask(const std::string& operation, const std::string& query = "",
                      const std::string& form = "") {
    httplib::Headers headers;
    if (!cookie_.empty()) headers.emplace("Cookie", "AUTH_COOKIE=" + cookie_);
    const std::string target = "/op/" + operation + (query.empty() ? "" : "?" + query);
    httplib::Result result =
        form.empty() ? client_.Get(target, headers)
                     : client_.Post(target, headers, form, "application/x-www-form-urlencoded");
    if (result && result->has_header("Set-Cookie")) {
      const std::string set = result->get_header_value("Set-Cookie");
      cookie_ = set.substr(set.find('=') + 1);
    }
    return result;
  }
  std::string answer(const std::string& operation, const std::string& query = "",
                     const std::string& form = "") {
    httplib::Result result = ask(operation, query, form);
    if (!result) {
      ADD_FAILURE() << operation << ": no answer (" << httplib::to_string(result.error()) << ")";
      return "";
    }
    EXPECT_EQ(result->status, 200) << operation;
    return result->body;
  }

  // Makes the profile "walker" through the front end and the account service; returns the
  // digest of its pass phrase, which logs it in.
  std::string createProfile() {
    const std::string key = Util::getSHA1Hash("end to end pass phrase");
    EXPECT_EQ(answer("createprofile", "",
                     "profile=Walker&password=" + key + "&email=walker%40example.com"),
              envelope("createprofile", 1, ""));
    const auto created = account_.requests("createid");
    EXPECT_EQ(created.size(), 1u);
    if (!created.empty()) {
      EXPECT_EQ(created[0].field("id"), "walker");
    }
    return key;
  }

  // Starts the application and logs a new profile in; the session cookie stays empty when either
  // fails.
  std::unique_ptr<Host> launchLoggedIn() {
    auto host = launch();
    if (!host->waitForLine("startup done")) {
      ADD_FAILURE() << "the application did not start";
      return host;
    }
    const std::string key = createProfile();
    EXPECT_EQ(answer("loginprofile", "", "profile=walker&password=" + key),
              envelope("loginprofile", 1, ""));
    return host;
  }

  // Whether the listed job has counted all its files.
  static bool finished(const std::string& jobs) {
    const auto total = jobs.find("<total>");
    const auto completed = jobs.find("<completed>");
    if (total == std::string::npos || completed == std::string::npos) return false;
    const std::string all = jobs.substr(total + 7, jobs.find('<', total + 7) - total - 7);
    const std::string done =
        jobs.substr(completed + 11, jobs.find('<', completed + 11) - completed - 11);
    return all != "0" && all == done;
  }
  static bool cached(const std::string& folder, const std::string& key) {
    Data::NelvorCacheDB db(folder + "/");
    return db.getThumbImage(key) != nullptr;
  }

  hx::testing::ScratchFolder scratch_{"hx-app-e2e"};
  FakeAccountService account_;
  int port_ = freePort();
  httplib::Client client_{"127.0.0.1", port_};
  std::string cookie_;
};

TEST_F(AppEndToEndTest, ProfileLogInMediaJobLogOutAndStop) {
  client_.set_read_timeout(40, 0);
  auto host = launch();
  ASSERT_TRUE(host->waitForLine("startup done"));

  // A new profile, made with the account service.
  const std::string key = createProfile();

  // Nothing behind the gate without a session.
  EXPECT_EQ(answer("jobstatus"), envelope("AuthenticationFailed", 0, "Bad Role"));

  // The log-in opens the session and loads the application's plug-in.
  EXPECT_EQ(answer("loginprofile", "", "profile=walker&password=" + key),
            envelope("loginprofile", 1, ""));
  EXPECT_FALSE(cookie_.empty());
  const std::string calls = readFile(events());
  EXPECT_NE(calls.find("A startup\nB startup\n"), std::string::npos) << calls;
  EXPECT_EQ(answer("jobstatus"), "<jobs></jobs>");

  // A media job over the photos: listed while it runs, its thumbnails in each folder's cache.
  const Clock::time_point started = Clock::now();
  EXPECT_EQ(answer("startjob", "path=" + httplib::detail::encode_query_param(media())),
            envelope("startjob", 1, ""));
  const std::string listed = answer("jobstatus");
  EXPECT_NE(listed.find("<folder>" + media() + "</folder>"), std::string::npos) << listed;
  EXPECT_NE(listed.find("<type>mediajob</type>"), std::string::npos) << listed;

  // Done when every photo is counted; cleared about ten seconds after its end. Each event lies
  // between the start of the last poll that did not see it and the end of the first that did,
  // so the gap is bounded from both sides however slowly the polls are answered.
  Clock::time_point lastUnfinished = started;  // start of the last poll before the end
  Clock::time_point done{};                    // end of the first poll after it
  Clock::time_point lastListed{};              // start of the last poll before the clearing
  Clock::time_point cleared{};                 // end of the first poll after it
  std::vector<std::string> seen;
  while (Clock::now() - started < std::chrono::seconds(40)) {
    const Clock::time_point asked = Clock::now();
    const std::string jobs = answer("jobstatus");
    if (seen.empty() || seen.back() != jobs) seen.push_back(jobs);
    if (jobs == "<jobs></jobs>") {
      cleared = Clock::now();
      break;
    }
    lastListed = asked;
    if (done == Clock::time_point{}) {
      if (finished(jobs)) {
        done = Clock::now();
      } else {
        lastUnfinished = asked;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_NE(cleared, Clock::time_point{}) << "the job was not cleared";
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const std::string& jobs) {
    return jobs.find("<total>3</total><completed>3</completed>") != std::string::npos;
  })) << ::testing::PrintToString(seen);
  ASSERT_NE(done, Clock::time_point{})
      << "the job was never seen complete: " << ::testing::PrintToString(seen);
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  EXPECT_GE(duration_cast<milliseconds>(cleared - lastUnfinished).count(), 9000);
  EXPECT_LE(duration_cast<milliseconds>(lastListed - done).count(), 13000);
  EXPECT_TRUE(cached(media(), "a.jpg"));
  EXPECT_TRUE(cached(media(), "c.jpg"));
  EXPECT_TRUE(cached(media() + "/trip", "b.png"));

  // Log-out ends the session; the gate closes again.
  EXPECT_EQ(answer("logoutprofile"), envelope("logoutprofile", 1, ""));
  EXPECT_TRUE(cookie_.empty());
  EXPECT_EQ(answer("jobstatus"), envelope("AuthenticationFailed", 0, "Bad Role"));

  host->send("stop");
  EXPECT_EQ(host->finish(), 0);
  EXPECT_EQ(host->outputLines(), (std::vector<std::string>{"started", "startup done", "stopped"}));

  const std::vector<std::string> lines = texts(readLog(root() + "/logs/nelvor.log"));
  EXPECT_TRUE(inOrder(
      lines,
      {"Using PeerDomain : e2e.nelvor.invalid", "Locale : en-US", "Setting language to english",
       "Failed to locate plugin: domain.dll", "Continuing without Domain Plugin..",
       "Failed to locate plugin: relay.dll", "Continuing without Relay Plugin..",
       "Unable to Login with Profile Credentials!", "Shutting down Nelvor",
       "Domain Plugin unloaded", "Relay Plugin unloaded", "Shutting Deferrerd Message Dispatcher",
       "Shutting Message Dispatcher", "Shutting down...GoodBye!"}));
  // The application's plug-in went at the log-out, the front end at the shutdown.
  const std::string all = readFile(events());
  EXPECT_NE(all.find("A shutdown"), std::string::npos) << all;
  EXPECT_FALSE(contains(lines, "Failed to stop System plugin.."));
}

// The text between the first `open` and the `close` after it; empty when either is missing.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
  const auto start = text.find(open);
  if (start == std::string::npos) return "";
  const auto end = text.find(close, start + open.size());
  if (end == std::string::npos) return "";
  return text.substr(start + open.size(), end - start - open.size());
}

// The bytes of the files below `folder` that are not hidden, in folders that are not hidden.
std::uint64_t visibleSize(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().filename().string().starts_with(".")) {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  }
  return total;
}

// The administration pages' round: status and system settings with the form token, a guest
// account and its log-in, an IP range, the log level, the language of the interface's texts,
// an application-root backup polled to its end, and the size of the application root.
TEST_F(AppEndToEndTest, AdministrationPagesRound) {
  client_.set_read_timeout(40, 0);
  // A second language for the interface's texts, and the guest cookie token.
  hx::testing::writeZip(bin() + "/translations.zip",
                        {{"english.po", "msgid \"Save\"\nmsgstr \"Save\"\n"},
                         {"french.po", "msgid \"Save\"\nmsgstr \"Enregistrer\"\n"}});
  writeFile(bin() + "/config.xml", rowDocument(entry("DSBaseURL", "string", account_.url()) +
                                               entry("GuestTokenA", "string", "gst1") +
                                               entry("GuestTokenB", "string", "tok2")));
  auto host = launchLoggedIn();
  ASSERT_FALSE(cookie_.empty());

  // The status, then the system settings changed with its form token and read back.
  const std::string status = answer("getsystemstatus");
  const std::string token = between(status, "<servertoken>", "</servertoken>");
  EXPECT_FALSE(token.empty()) << status;
  const std::string port = std::to_string(port_);
  const std::string before = answer("getsystemsettings");
  EXPECT_EQ(between(before, "<httpport>", "</httpport>"), port) << before;
  EXPECT_EQ(answer("setsystemsettings", "", "token=not-the-token&httpport=18123"),
            envelope("systemsettings", 0, ""));
  EXPECT_EQ(answer("setsystemsettings", "", "token=" + token + "&httpport=18123"),
            envelope("systemsettings", 1, ""));
  const std::string after = answer("getsystemsettings");
  EXPECT_EQ(between(after, "<httpport>", "</httpport>"), port) << after;  // until the next start
  EXPECT_EQ(between(after, "<httpportact>", "</httpportact>"), "18123") << after;

  // A guest account, and the guest's log-in from a browser without the owner's session.
  const std::string guests =
      answer("addguestuser", "", "guestusername=Visitor&guestpassword=visit0r99");
  EXPECT_NE(guests.find("visitor"), std::string::npos) << guests;
  const std::string owner = cookie_;
  cookie_.clear();
  EXPECT_EQ(answer("loginguest", "", "userid=visitor&password=wrong"),
            envelope("loginguest", 0, "Invalid Login Credentials"));
  EXPECT_TRUE(cookie_.empty());
  EXPECT_EQ(answer("loginguest", "", "userid=visitor&password=visit0r99"),
            envelope("loginguest", 1, ""));
  EXPECT_EQ(cookie_, "gst1tok2");
  cookie_ = owner;

  // An allowed IP range, listed.
  EXPECT_EQ(answer("addipauthrecord", "ipstart=10.20.0.1&ipend=10.20.0.99&allowed=1"),
            "<success>1</success>");
  const std::string allowed = answer("getipauthlist", "allowed=1");
  EXPECT_NE(allowed.find("<ipstart>10.20.0.1</ipstart><ipend>10.20.0.99</ipend>"),
            std::string::npos)
      << allowed;

  // The log level, set and read; the run goes on logging at trace level.
  EXPECT_EQ(answer("setloglevel", "log=debug"), envelope("setloglevel", 1, "debug"));
  EXPECT_EQ(answer("getloglevel"),
            "<settings><loglevel><level>debug</level></loglevel></settings>");
  EXPECT_EQ(answer("setloglevel", "log=trace"), envelope("setloglevel", 1, "trace"));

  // The interface's texts follow the language.
  EXPECT_NE(answer("getuitranslations").find("<![CDATA[Save]]></value>"), std::string::npos);
  EXPECT_EQ(answer("changelanguage", "lang=french"), "<changelanguageok></changelanguageok>");
  const std::string french = answer("getuitranslations");
  EXPECT_NE(french.find("<![CDATA[Enregistrer]]></value>"), std::string::npos) << french;
  EXPECT_EQ(answer("changelanguage", "lang=english"), "<changelanguageok></changelanguageok>");

  // A backup of the application root, polled until it ends.
  const std::string backup = scratch_.Path("backup");
  fs::create_directories(backup);
  EXPECT_EQ(
      answer("startapprootbackup", "foldername=" + httplib::detail::encode_query_param(backup)),
      envelope("startprofilebackup", 1, ""));
  const Clock::time_point started = Clock::now();
  std::string polled;
  do {
    polled = answer("getapprootbackupstatus");
    if (polled != envelope("profilebackupstatus", 1, "")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (Clock::now() - started < std::chrono::seconds(30));
  EXPECT_EQ(polled, envelope("profilebackupstatus", 0, ""));
  const fs::path copy = fs::path(backup) / fs::path(root()).filename();
  EXPECT_TRUE(fs::exists(copy / "configex.xml"));
  EXPECT_TRUE(fs::exists(copy / "profiles" / "walker" / "profile.db"));

  // The size of the application root; its log grows meanwhile, so the answer lies between two
  // walks of the test's own.
  const std::uint64_t least = visibleSize(root());
  const std::string size = answer("getapprootsize");
  const std::uint64_t most = visibleSize(root());
  const std::string bytes = between(size, "<size>", "</size>");
  ASSERT_FALSE(bytes.empty()) << size;
  const std::uint64_t counted = std::stoull(bytes);
  EXPECT_GE(counted, least);
  EXPECT_LE(counted, most);
  EXPECT_EQ(size, "<profilesize><profiledata><size>" + bytes + "</size><readablesize>" +
                      Util::readableFileSize(static_cast<std::int64_t>(counted), 2) +
                      "</readablesize></profiledata></profilesize>");

  EXPECT_EQ(answer("logoutprofile"), envelope("logoutprofile", 1, ""));
  host->send("stop");
  EXPECT_EQ(host->finish(), 0);
}

// How often `text` holds `part`.
int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The installed plug-ins of a "getpluginlist" document: whether each is suspended, by its folder
// name.
std::map<std::string, std::string> listedPlugins(const std::string& document) {
  std::map<std::string, std::string> listed;
  for (auto at = document.find("<plugin> "); at != std::string::npos;
       at = document.find("<plugin> ", at + 1)) {
    const std::string one = document.substr(at, document.find("</plugin>", at) - at);
    listed[between(one, "<shortname>", "</shortname>")] =
        between(one, "<suspended>", "</suspended>");
  }
  return listed;
}

// The plug-ins of a profile's day: the log-in loads, initialises and starts a plug-in of the
// application's folder and one of the profile's own and suspends one that fails to start; the
// list shows them; one is suspended and resumed; one is installed from the update server and
// stays suspended until it is resumed; a newer version published there is seen by "checkupdate"
// and applied by the background update of all plug-ins, polled until it ends.
TEST_F(AppEndToEndTest, PluginsFromLogInThroughAdministrationToBackgroundUpdate) {
  client_.set_read_timeout(40, 0);
  hx::testing::UpdateServer server;
  // The application's plug-ins, installed from the update server: "alpha" runs, "broken" fails
  // to start.
  fs::remove_all(bin() + "/plugins/recorder");
  auto publish = [&](const std::string& name, const std::string& version,
                     const std::string& library, const fs::path& installIn) {
    const fs::path input = scratch_.Path("sources/" + name + version);
    fs::create_directories(input);
    writeFile((input / "data.txt").string(), name + " " + version);
    fs::copy_file(std::string(HX_PLUGIN_FIXTURES) + "/" + library, input / (name + ".dll"));
    server.publish(name + "/", input, hx::testing::localMeta(name), version);
    if (!installIn.empty()) hx::testing::installCopy(input, server.root() / name, installIn);
  };
  publish("alpha", "1.0.0.0", "two_services.dll", bin() + "/plugins/alpha");
  publish("broken", "1.0.0.0", "start_fails.dll", bin() + "/plugins/broken");

  auto host = launch();
  ASSERT_TRUE(host->waitForLine("startup done"));
  const std::string key = createProfile();
  // The profile's own plug-in folder.
  publish("mine", "1.0.0.0", "two_services.dll", root() + "/profiles/walker/plugins/mine");

  // The log-in brings up a plug-in of each folder and suspends the one that fails.
  EXPECT_EQ(answer("loginprofile", "", "profile=walker&password=" + key),
            envelope("loginprofile", 1, ""));
  ASSERT_FALSE(cookie_.empty());
  std::string calls = readFile(events());
  EXPECT_NE(calls.find("A init plugins\\alpha\\\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("walker\\plugins\\mine\\\n"), std::string::npos) << calls;
  // Both services of the two that run; only the first of the one that fails.
  EXPECT_EQ(occurrences(calls, "B startup\n"), 2) << calls;
  EXPECT_EQ(occurrences(calls, "B startup refused\n"), 1) << calls;
  EXPECT_TRUE(fs::exists(bin() + "/plugins/broken/.suspendplugin"));
  EXPECT_FALSE(fs::exists(bin() + "/plugins/alpha/.suspendplugin"));
  EXPECT_FALSE(fs::exists(root() + "/profiles/walker/plugins/mine/.suspendplugin"));
  EXPECT_EQ(answer("startallpluginupdatestatus"), envelope("startallpluginupdatestatus", 0, ""));

  // The list shows them all, the failed one suspended.
  EXPECT_EQ(
      listedPlugins(answer("getpluginlist")),
      (std::map<std::string, std::string>{{"alpha", "no"}, {"broken", "yes"}, {"mine", "no"}}));

  // Suspended and resumed: stopped and unloaded, then loaded and started again.
  const std::string alpha =
      "plugin=" + httplib::detail::encode_query_param("plugins\\alpha\\alpha.dll");
  EXPECT_EQ(answer("suspendplugin", alpha), envelope("suspendplugin", 1, ""));
  EXPECT_TRUE(fs::exists(bin() + "/plugins/alpha/.suspendplugin"));
  EXPECT_EQ(listedPlugins(answer("getpluginlist"))["alpha"], "yes");
  EXPECT_EQ(occurrences(readFile(events()), "A destroy\n"), 2);  // the broken one's, and alpha's
  EXPECT_EQ(answer("resumeplugin", alpha), envelope("resumeplugin", 1, ""));
  EXPECT_FALSE(fs::exists(bin() + "/plugins/alpha/.suspendplugin"));
  EXPECT_EQ(listedPlugins(answer("getpluginlist"))["alpha"], "no");
  EXPECT_EQ(occurrences(readFile(events()), "A init plugins\\alpha\\\n"), 2);

  // Installed from the update site: suspended until it is resumed.
  publish("gamma", "1.0.0.0", "two_services.dll", "");
  EXPECT_EQ(answer("installnewplugin",
                   "pluginurl=" + httplib::detail::encode_query_param(server.url("gamma/")) +
                       "&pluginname=gamma"),
            "<commands><command><type>installplugin</type><result>1</result></command></commands>");
  EXPECT_EQ(hx::testing::fileText(bin() + "/plugins/gamma/data.txt"), "gamma 1.0.0.0");
  EXPECT_EQ(listedPlugins(answer("getpluginlist"))["gamma"], "yes");
  EXPECT_EQ(occurrences(readFile(events()), "A init plugins\\gamma\\\n"), 0);
  EXPECT_EQ(answer("resumeplugin",
                   "plugin=" + httplib::detail::encode_query_param("plugins\\gamma\\gamma.dll")),
            envelope("resumeplugin", 1, ""));
  EXPECT_EQ(listedPlugins(answer("getpluginlist")),
            (std::map<std::string, std::string>{
                {"alpha", "no"}, {"broken", "yes"}, {"gamma", "no"}, {"mine", "no"}}));
  EXPECT_EQ(occurrences(readFile(events()), "A init plugins\\gamma\\\n"), 1);

  // A newer "alpha" on the server: the check finds it, the status reports it.
  publish("alpha", "2.0.0.0", "two_services.dll", "");
  EXPECT_NE(answer("getsystemstatus").find("<needspluginupdate>0</needspluginupdate>"),
            std::string::npos);
  EXPECT_EQ(answer("checkupdate"), envelope("checkupdate", 1, ""));
  EXPECT_NE(answer("getsystemstatus").find("<needspluginupdate>1</needspluginupdate>"),
            std::string::npos);
  EXPECT_EQ(hx::testing::fileText(bin() + "/plugins/alpha/data.txt"), "alpha 1.0.0.0");

  // The background update, polled until it ends; a second one is refused meanwhile.
  EXPECT_EQ(answer("startallpluginupdate"), envelope("startallpluginupdate", 1, ""));
  EXPECT_EQ(answer("startallpluginupdate"), envelope("startallpluginupdate", 0, ""));
  const Clock::time_point started = Clock::now();
  std::vector<std::string> polled;
  do {
    polled.push_back(answer("startallpluginupdatestatus"));
    if (polled.back() != envelope("startallpluginupdatestatus", 1, "")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  } while (Clock::now() - started < std::chrono::seconds(60));
  EXPECT_GE(polled.size(), 2u);
  EXPECT_EQ(polled.back(), envelope("startallpluginupdatestatus", 0, ""));
  EXPECT_EQ(hx::testing::fileText(bin() + "/plugins/alpha/data.txt"), "alpha 2.0.0.0");
  calls = readFile(events());
  EXPECT_EQ(occurrences(calls, "A init plugins\\alpha\\\n"), 3) << calls;
  EXPECT_NE(answer("getsystemstatus").find("<needspluginupdate>0</needspluginupdate>"),
            std::string::npos);

  EXPECT_EQ(answer("logoutprofile"), envelope("logoutprofile", 1, ""));
  host->send("stop");
  EXPECT_EQ(host->finish(), 0);
  const std::vector<std::string> lines = texts(readLog(root() + "/logs/nelvor.log"));
  EXPECT_TRUE(contains(lines, "Failed to start plugin..Suspending: plugins\\broken\\broken.dll"));
  EXPECT_TRUE(contains(lines, "**** Plugin Update Complete ****"));
}

// A query value, percent-encoded.
std::string q(const std::string& value) { return httplib::detail::encode_query_param(value); }

// The member names of a zip archive, and the text of the member `name` in `text`.
std::set<std::string> zipMembers(const std::string& bytes, const std::string& name,
                                 std::string& text) {
  std::istringstream in(bytes);
  Poco::Zip::ZipArchive archive(in);
  std::set<std::string> names;
  for (auto it = archive.headerBegin(); it != archive.headerEnd(); ++it) {
    names.insert(it->first);
    if (it->first != name) continue;
    std::istringstream again(bytes);
    again.seekg(it->second.getStartPos());
    Poco::Zip::ZipInputStream member(again, it->second);
    std::ostringstream out;
    Poco::StreamCopier::copyStream(member, out);
    text = out.str();
  }
  return names;
}

// The file pages' round with a logged-in profile, on a tree under C:\: a folder listed and a
// path split into crumbs, a file downloaded by the owner and by guests whom the share and sync
// stand-ins vouch for, a folder zipped (started, polled, downloaded, its zip deleted once sent),
// pictures handed to the worker stand-in or answered with the generic picture, and roots and
// favourites added and listed.
TEST_F(AppEndToEndTest, FilePagesRound) {
  client_.set_read_timeout(40, 0);
  const fs::path tree = fs::path(drives()) / "c" / "tree";
  fs::create_directories(tree / "album" / "inner");
  writeFile((tree / "notes.txt").string(), "twelve bytes");
  Data::Testing::writeBytes((tree / "a.jpg").string(), Data::Testing::makeJpeg(80, 60));
  writeFile((tree / "album" / "one.txt").string(), "first");
  writeFile((tree / "album" / "inner" / "two.txt").string(), "second");

  auto host = launchLoggedIn();
  ASSERT_FALSE(cookie_.empty());
  const auto recorded = [this](const std::string& service) {
    httplib::Result lines = client_.Get("/recorded/" + service);
    return lines ? lines->body : "<no answer>";
  };

  // The folder listed, and a path under it split into crumbs.
  const std::string listed = answer("getfilelist", "path=" + q("C:\\tree"));
  for (const char* wanted : {"<realpath>C:\\tree</realpath>", "<name>a.jpg</name>",
                             "<name>notes.txt</name>", "<path>C:\\tree\\album</path>"})
    EXPECT_NE(listed.find(wanted), std::string::npos) << wanted << " in " << listed;
  EXPECT_EQ(answer("splitfilepaths", "path=" + q("C:\\tree\\album\\one.txt")),
            "<paths><path><value>C:\\</value></path><path><value>tree</value></path>"
            "<path><value>album</value></path><path><value>one.txt</value></path></paths>");

  // A download streams the file's bytes under the offered name; a missing file is a 404.
  const std::string notes =
      "filepath=" + q("C:\\tree\\notes.txt") + "&filename=" + q("my notes.txt");
  httplib::Result file = ask("downloadfile", notes);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->body, "twelve bytes");
  EXPECT_EQ(file->get_header_value("Content-Disposition"), "inline; filename=\"my notes.txt\"");
  EXPECT_EQ(file->get_header_value("Content-Type").rfind("text/plain", 0), 0u)
      << file->get_header_value("Content-Type");
  httplib::Result missing =
      ask("downloadfile", "filepath=" + q("C:\\tree\\gone.txt") + "&filename=gone.txt");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, envelope("download", 0, "File not Found"));

  // A guest's download goes to the share service, or with an application to that application;
  // the stand-ins vouch for it and the file is sent.
  const std::string owner = cookie_;
  cookie_.clear();
  EXPECT_EQ(answer("downloadfile", notes), "twelve bytes");
  EXPECT_EQ(answer("downloadfile", notes + "&app=sync"), "twelve bytes");
  cookie_ = owner;
  EXPECT_EQ(recorded("pelmora"), "downloadfile " + notes + "\n");
  EXPECT_EQ(recorded("sync"), "downloadfile " + notes + "&app=sync\n");

  // A folder zipped: started, polled until it ends, downloaded, and its zip deleted once sent.
  const std::string started = answer("startzip", "path=" + q("C:\\tree\\album"));
  const std::string id = between(started, "<message>", "</message>");
  ASSERT_EQ(started, envelope("startzip", 1, id));
  ASSERT_EQ(id.size(), 18u) << started;
  const fs::path zip = tree / "album" / ("Nelvor_Zip_" + id + ".zip");
  std::string names;
  std::string status;
  const Clock::time_point zipping = Clock::now();
  do {
    status = answer("zipstatus", "id=" + id);
    names += between(status, "<message>", "</message>");
    if (status.find("<result>1</result>") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (Clock::now() - zipping < std::chrono::seconds(30));
  EXPECT_NE(status.find("<result>1</result>"), std::string::npos) << status;
  EXPECT_NE(names.find("one.txtnline_"), std::string::npos) << names;
  EXPECT_NE(names.find("two.txtnline_"), std::string::npos) << names;
  EXPECT_TRUE(fs::exists(zip));
  httplib::Result zipped = ask("downloadaszip", "id=" + id);
  ASSERT_TRUE(zipped);
  EXPECT_EQ(zipped->status, 200);
  EXPECT_EQ(zipped->get_header_value("Content-Disposition"),
            "inline; filename=\"zip_album_" + id + ".zip\"");
  EXPECT_EQ(zipped->get_header_value("Content-Type"), "application/zip");
  std::string first;
  const std::set<std::string> members = zipMembers(zipped->body, "one.txt", first);
  // The folder's files, without the zip itself.
  EXPECT_EQ(members, (std::set<std::string>{"inner/", "inner/two.txt", "one.txt"}));
  EXPECT_EQ(first, "first");
  const Clock::time_point sent = Clock::now();
  while (fs::exists(zip) && Clock::now() - sent < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(zip)) << "the zip outlived its download";
  EXPECT_TRUE(fs::exists(tree / "album" / "one.txt"));
  // The job is gone once downloaded.
  EXPECT_EQ(answer("downloadaszip", "id=" + id), envelope("download", 0, ""));

  // Pictures: a file that is there goes to the worker; a missing one gets the generic picture.
  EXPECT_EQ(answer("getfsthumbimage", "name=" + q("C:\\tree\\a.jpg")), "worker getfsthumbimage");
  EXPECT_EQ(recorded("CoreWorkserService"), "getfsthumbimage name=" + q("C:\\tree\\a.jpg") + "\n");
  httplib::Result generic =
      ask("getfsthumbimage", "name=" + q("C:\\tree\\missing.jpg") + "&width=32&height=32");
  ASSERT_TRUE(generic);
  EXPECT_EQ(generic->status, 200);
  EXPECT_EQ(generic->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(generic->body.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(recorded("CoreWorkserService"), "getfsthumbimage name=" + q("C:\\tree\\a.jpg") + "\n");

  // A root added and listed.
  EXPECT_EQ(answer("addroot", "root=" + q("C:\\tree")), envelope("addroot", 1, ""));
  EXPECT_EQ(answer("addroot", "root=" + q("C:\\tree")), envelope("addroot", 0, ""));
  const std::string roots = answer("listroots");
  EXPECT_NE(roots.find("<root><path>C:\\tree</path></root>"), std::string::npos) << roots;

  // A favourite added to the default list, and the lists and the list's entries listed.
  EXPECT_EQ(answer("setfavorite", "name=" + q("C:\\tree\\notes.txt")),
            envelope("setfavorite", 1, ""));
  const std::string lists = answer("getallfavoritelists");
  EXPECT_NE(lists.find("<name>Default</name><parentid>-1</parentid><type></type><count>1</count>"),
            std::string::npos)
      << lists;
  const std::string entries = answer("getfavoritesinnamedlist", "name=Default");
  EXPECT_EQ(entries.rfind("<entries><entry><path>C:\\tree\\notes.txt</path>", 0), 0u) << entries;
  EXPECT_NE(entries.find("<favoriteid>1</favoriteid>"), std::string::npos) << entries;

  EXPECT_EQ(answer("logoutprofile"), envelope("logoutprofile", 1, ""));
  host->send("stop");
  EXPECT_EQ(host->finish(), 0);
}

// With branding settings in the working folder, the branding data carries them and the branding
// images are served from there.
TEST_F(AppEndToEndTest, BrandingFromTheWorkingFolder) {
  writeFile(bin() + "/swcustomize.xml",
            rowDocument(entry("ProductName", "string", "Walker &amp; Co")));
  writeFile(bin() + "/main.png", "main logo bytes");
  auto host = launch();
  ASSERT_TRUE(host->waitForLine("startup done"));
  EXPECT_EQ(answer("getcustomizationdata"),
            "<customizations><customdata><devicenode>COMPUTER</devicenode><enabled>1</enabled>"
            "<ProductName>Walker &amp; Co</ProductName>"
            "<loginlogo>/core/getcustomimage?type=login</loginlogo>\n"
            "<mainlogo>/core/getcustomimage?type=main</mainlogo>\n"
            "</customdata></customizations>");
  httplib::Result main = ask("getcustomimage", "type=main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->status, 200);
  EXPECT_EQ(main->body, "main logo bytes");
  httplib::Result login = ask("getcustomimage", "type=login");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 404);
  EXPECT_EQ(login->body, envelope("download", 0, "File not Found"));
  host->send("stop");
  EXPECT_EQ(host->finish(), 0);
}

}  // namespace
}  // namespace Nelvor::Misc
