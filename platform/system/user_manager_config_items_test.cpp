// The user manager's configuration-item and log operations through its queue on the real
// dispatcher: the readable and writable item names, the switch values, the log levels and the
// stored "LogLevel", and the log-file download that takes nothing from the request.
#include <Poco/Logger.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/data/profile_manager.h"
#include "platform/misc/config_db.h"
#include "platform/misc/settings.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/system/testing_user_manager.h"
#include "platform/util/http.h"

namespace Nelvor::System {
namespace {

using testing::makeRequest;
using testing::setQuery;
using Request = UserManager::Request;

// Each test starts a user manager of its own, logs a user in, posts operations through ask or
// exchange, and logs out and shuts down at the end. The cases of a table run in order on one
// profile, so the later reads show what the earlier writes left. Log levels belong to the whole
// process, so their test has a fixture that puts them back. The log file is not an answer text but
// a message with a path for the sync service, and its test inspects that message.
std::string envelope(const std::string& type, int result, const std::string& message) {
  return Util::HTTP::getXMLResult(type, result, message);
}

// The value goes in as it stands, so expected markup has to be passed already escaped.
std::string item(const std::string& name, const std::string& value) {
  return "<configitems><configitem><key>PROFILE</key><name>" + name + "</name><value>" + value +
         "</value></configitem></configitems>";
}

class UserManagerConfigItemsTest : public testing::UserManagerFixture {
 protected:
  // Sends the requests in order, each waited on by its index, and returns the answers in order.
  std::vector<std::string> ask(const std::vector<std::pair<std::string, std::string>>& requests) {
    std::vector<Request> posted;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      // The index is the token, which keeps the answers apart when several requests are posted
      // together.
      Request request = makeRequest(requests[i].first, 70, 100, std::to_string(i));
      setQuery(request, requests[i].second);
      posted.push_back(request);
    }
    auto answers = exchange(posted, posted.size());
    std::vector<std::string> out;
    // Looking the answers up by token makes the order of their arrival irrelevant.
    for (std::size_t i = 0; i < requests.size(); ++i) out.push_back(answers[std::to_string(i)]);
    return out;
  }
};

TEST_F(UserManagerConfigItemsTest, ItemNamesValuesAndRefusals) {
  UserManager um;
  ASSERT_TRUE(um.startup(Nelvor::Dispatcher()));
  // Without a profile the gate answers for the handler.
  EXPECT_EQ(ask({{"getconfigitem", "key=PROFILE&name=ShowGS&defaultvalue=1"}})[0],
            envelope("Profile Unavailable", 0, "No Profile Available for Operation"));
  logIn(um);
  // Written straight to the store, because "setconfigitem" would refuse this text for a switch.
  // The read below then shows that stored markup is escaped in the answer.
  um.getConfigDB()->setConfigValue("PROFILE", "ShowList", "a & b <c>");

  const std::string badGet = "USM: Bad Input for Get Config Item";
  const std::string badSet = "USM: Bad Input for Set Config Item";
  struct Case {
    const char* operation;
    const char* query;
    std::string answer;
    std::string logged;  // the one line on "UserManager", or none
  };
  // A key or name outside the lists is logged; a missing field or a bad switch value is refused
  // without a line. Names are compared exactly, so "profile" and "autoupdate" fail. IPAllowAll can
  // be read but not written. The reads at the end use the default "d" to show that a refused write
  // left no row: ShowNW gives "d", while ShowGS gives the "1" that was accepted.
  const std::vector<Case> cases = {
      // Reads: a missing row gives the default; the log-in wrote the explorer defaults.
      {"getconfigitem", "key=PROFILE&name=AutoUpdate&defaultvalue=7", item("AutoUpdate", "7"), ""},
      {"getconfigitem", "key=PROFILE&name=IPAllowAll&defaultvalue=0", item("IPAllowAll", "0"), ""},
      {"getconfigitem", "key=PROFILE&name=ExplorerBitRate&defaultvalue=x",
       item("ExplorerBitRate", "0"), ""},
      {"getconfigitem", "key=PROFILE&name=ExplorerAudioVolumeLevel&defaultvalue=x",
       item("ExplorerAudioVolumeLevel", "100"), ""},
      {"getconfigitem",
       "key=PROFILE&name=ShowList&defaultvalue=", item("ShowList", "a &amp; b &lt;c&gt;"), ""},
      {"getconfigitem", "key=profile&name=AutoUpdate&defaultvalue=1", "<configitems></configitems>",
       badGet},
      {"getconfigitem", "key=PROFILE&name=PEERID&defaultvalue=", "<configitems></configitems>",
       badGet},
      {"getconfigitem", "key=PROFILE&name=autoupdate&defaultvalue=1", "<configitems></configitems>",
       badGet},
      {"getconfigitem", "key=PROFILE&name=AutoUpdate", "<configitems></configitems>", ""},
      // Writes: the switches take "0" and "1" only; the explorer rows any cleaned text.
      {"setconfigitem", "key=PROFILE&name=ShowGS&value=1", envelope("configsettings", 1, ""), ""},
      {"setconfigitem", "key=PROFILE&name=ShowNW&value=2", envelope("configsettings", 0, ""), ""},
      {"setconfigitem", "key=PROFILE&name=ShowGRPS&value=true", envelope("configsettings", 0, ""),
       ""},
      {"setconfigitem", "key=PROFILE&name=ExplorerBitRate&value=%3Cb%3E512%3C%2Fb%3E",
       envelope("configsettings", 1, ""), ""},
      {"setconfigitem", "key=PROFILE&name=IPAllowAll&value=1", envelope("configsettings", 0, ""),
       badSet},
      {"setconfigitem", "key=PROFILE&name=RemoteAccess&value=1", envelope("configsettings", 0, ""),
       badSet},
      {"setconfigitem", "key=PROFILE&name=PEERID&value=x", envelope("configsettings", 0, ""),
       badSet},
      {"setconfigitem", "key=INI&name=ShowGS&value=1", envelope("configsettings", 0, ""), badSet},
      {"setconfigitem", "key=PROFILE&name=ShowGS", envelope("configsettings", 0, ""), ""},
      // What the writes left.
      {"getconfigitem", "key=PROFILE&name=ShowGS&defaultvalue=d", item("ShowGS", "1"), ""},
      {"getconfigitem", "key=PROFILE&name=ShowNW&defaultvalue=d", item("ShowNW", "d"), ""},
      {"getconfigitem", "key=PROFILE&name=ShowGRPS&defaultvalue=d", item("ShowGRPS", "d"), ""},
      {"getconfigitem", "key=PROFILE&name=ExplorerBitRate&defaultvalue=d",
       item("ExplorerBitRate", "512"), ""},
      {"getconfigitem", "key=PROFILE&name=IPAllowAll&defaultvalue=d", item("IPAllowAll", "d"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + "?" + c.query);
    // A new capture for each case, made before the request, keeps the lines of one case out of the
    // next.
    hx::testing::LogCapture log("UserManager");
    EXPECT_EQ(ask({{c.operation, c.query}})[0], c.answer);
    std::vector<std::string> expected;
    if (!c.logged.empty()) expected.push_back(c.logged);
    EXPECT_EQ(log.Lines(), expected);
  }
  // The store is asked directly here; the default "none" comes back because the refused write left
  // no row.
  EXPECT_EQ(um.getConfigDB()->getConfigValue("PROFILE", "RemoteAccess", "none"), "none");
  um.getProfileManager()->logoutProfile();
  EXPECT_TRUE(um.shutdown());
}

// Without the restoring done here, tests that run later in the same process would log at the last
// level set.
class UserManagerLogLevelTest : public UserManagerConfigItemsTest {
 protected:
  void SetUp() override {
    UserManagerConfigItemsTest::SetUp();
    // A named logger holds a level of its own that can differ from the root's, so both are saved.
    rootLevel_ = Poco::Logger::root().getLevel();
    namedLevel_ = Poco::Logger::get("UserManager").getLevel();
  }
  void TearDown() override {
    // The empty name sets the level of every logger, the named one included. Its own level
    // therefore has to be put back after this line, not before.
    Poco::Logger::setLevel("", rootLevel_);
    Poco::Logger::get("UserManager").setLevel(namedLevel_);
    UserManagerConfigItemsTest::TearDown();
  }
  int rootLevel_ = 0;
  int namedLevel_ = 0;
};

TEST_F(UserManagerLogLevelTest, EveryLoggerTakesTheLevelAndTheTextIsStoredAsReceived) {
  UserManager um;
  ASSERT_TRUE(um.startup(Nelvor::Dispatcher()));
  logIn(um);
  struct Case {
    const char* text;  // the field "log" as the browser sends it
    const char* stored;
    int level;
    const char* shown = nullptr;  // in "getloglevel", when it differs from the stored text
  };
  // The names match in exact lower case. "Debug", "verbose" and the empty text are stored as sent,
  // but the loggers run at 6, the level of "information". The last text decodes to an opening bold
  // tag before "trace"; the tag is not stripped, so the text names no level and also gives 6.
  const std::vector<Case> cases = {
      {"fatal", "fatal", 1},
      {"critical", "critical", 2},
      {"error", "error", 3},
      {"warning", "warning", 4},
      {"notice", "notice", 5},
      {"information", "information", 6},
      {"debug", "debug", 7},
      {"trace", "trace", 8},
      {"Debug", "Debug", 6},
      {"verbose", "verbose", 6},
      {"", "", 6},
      // Markup is stored as received but cannot reach the answer's structure.
      {"%3Cb%3Etrace", "<b>trace", 6, "&lt;b&gt;trace"},
  };
  // Fetched before the loop because a Poco logger takes its parent's level when it is created and
  // does not look it up later. Setting the root alone would leave this one behind.
  Poco::Logger& named = Poco::Logger::get("FileDownloadActivity");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // Both requests are posted together, so the read has to be handled after the write for the
    // second answer to hold.
    const auto answers = ask({{"setloglevel", std::string("log=") + c.text}, {"getloglevel", ""}});
    // Both sides pass through getXMLResult, so this compares the text handed to it and not how
    // markup is written out.
    EXPECT_EQ(answers[0], envelope("setloglevel", 1, c.stored));
    EXPECT_EQ(answers[1], std::string("<settings><loglevel><level>") +
                              (c.shown ? c.shown : c.stored) + "</level></loglevel></settings>");
    // The root and a named logger are both checked, since one could change without the other.
    EXPECT_EQ(Poco::Logger::root().getLevel(), c.level);
    EXPECT_EQ(named.getLevel(), c.level);
    EXPECT_EQ(Nelvor::Settings()->getSetting("LogLevel").getString(), c.stored);
  }
  // The last text is in the saved settings file, where the next start reads it.
  Misc::ConfigEx saved;
  // A separate object reads the same root folder, so the value comes from the file and not from
  // the settings in memory.
  saved.init(root_, -1, 8080);
  EXPECT_EQ(saved.getValue("LogLevel").getString(), "<b>trace");

  // Without the field nothing changes.
  EXPECT_EQ(ask({{"setloglevel", "level=trace"}})[0], envelope("setloglevel", 0, ""));
  // 6 is what the last case left; had "trace" been taken from the wrong field, the level would be
  // 8.
  EXPECT_EQ(Poco::Logger::root().getLevel(), 6);
  um.getProfileManager()->logoutProfile();
  EXPECT_TRUE(um.shutdown());
}

TEST_F(UserManagerConfigItemsTest, LogFileIsTheCurrentLogWhateverTheRequestHolds) {
  UserManager um;
  ASSERT_TRUE(um.init(""));
  ASSERT_TRUE(um.startup(Nelvor::Dispatcher()));
  logIn(um);
  const std::string appRoot = um.getProfileManager()->getAppRoot();
  // The expected path below is built from this root, so the test stops if there is none.
  ASSERT_FALSE(appRoot.empty());
  // The queries try to name something else: %5C is an encoded backslash, so one of them climbs
  // towards a profile database, and two give other log names.
  for (const char* query :
       {"", "file=..%5C..%5Cprofiles%5Cann%5Cprofile.db&name=nelvor.log.1", "log=nelvor.log.2"}) {
    SCOPED_TRACE(query);
    // sync_ keeps its messages from one round to the next, so the count taken here is the index of
    // the first new one.
    const std::size_t before = sync_.received().size();
    Request request = makeRequest("getlogfile", 70, 100, "download");
    setQuery(request, query);
    exchange({request}, 1);
    const auto received = sync_.received();
    // Fatal, because received[before] would otherwise be read past the end. The download is the
    // first of the new messages.
    ASSERT_GE(received.size(), before + 2);
    const Request send = received[before];
    EXPECT_EQ(send->getToService(), "SyncProxyService");
    EXPECT_EQ(send->getOperation(), "SYNC");
    // The token is the one thing carried over from the request; it ties the download to the client
    // that asked.
    EXPECT_EQ(testing::tokenOf(send), "download");
    Data::VariantRow& response = (*send)["HTTPResponse"];
    EXPECT_EQ(response["SEND_FILE"].getString(), appRoot + "\\logs\\nelvor.log");
    EXPECT_EQ(response["Content-Disposition"].getString(), "attachment; filename=\"nelvor.log\"");
    EXPECT_EQ(response["Content-Type"].getString(), "application/octet-stream");
    // The message carries the file's path in SEND_FILE, with no status field and no file content
    // as raw data.
    EXPECT_FALSE(response.hasField("Status"));
    EXPECT_EQ(send->getRawDataLen(), 0u);
  }
  um.getProfileManager()->logoutProfile();
  EXPECT_TRUE(um.shutdown());
}

}  // namespace
}  // namespace Nelvor::System
