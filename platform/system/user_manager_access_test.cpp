// The user manager's access control operations through its queue on the real dispatcher, on a
// real profile database: the IP allow and deny lists as rows and as the rule that blocks an
// address, the form token of the two switches that open the server, and the switches of
// configex.xml.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "platform/data/config_manager.h"
#include "platform/data/ip_data.h"
#include "platform/data/network_manager.h"
#include "platform/data/profile_manager.h"
#include "platform/misc/config_db.h"
#include "platform/misc/settings.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/system/testing/user_manager_owner_fixture.h"
#include "platform/util/http.h"
#include "platform/util/rotating_token.h"

namespace Nelvor::System {
namespace {

// Each test sends operations through ask, compares the whole answer text, and then checks the
// effect by another route: the rows in the store, the network manager's verdict on an address, or
// the saved setting. The cases of a test share one database and one clock, so their order matters;
// a record added by one case is what makes a later one a duplicate. Fields travel in the query for
// the list operations and in the body, the third argument of ask, for the switches. A request that
// gets no answer is checked with unanswered instead.
std::string envelope(const std::string& type, int result) {
  return Util::HTTP::getXMLResult(type, result, "");
}

// The operations that add and delete records answer with this bare element, not with the typed
// envelope.
constexpr const char* kDone = "<success>1</success>";
constexpr const char* kRefused = "<success>0</success>";

class UserManagerAccessTest : public testing::UserManagerOwnerFixture {
 protected:
  // The rows of the list, as the store reads them back: type, start, end text.
  std::vector<std::string> rows(unsigned int allowDeny) {
    std::vector<Data::IPData> records;
    // A failed read is reported with EXPECT because gtest's fatal assertions cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(um_->getConfigDB()->ipAuthRecordCollectionGet(records, allowDeny));
    std::vector<std::string> out;
    for (const Data::IPData& r : records) {
      out.push_back(r.getIPType() + " " + r.getIPStart().toString() + " " + r.getIPEndText());
    }
    return out;
  }
  bool blocked(const std::string& address) {
    // Poco's IPAddress throws on text that is no address, so callers pass literal addresses.
    return um_->getNetworkManager()->isIPBlocked(Poco::Net::IPAddress(address));
  }
  std::string allowAll() {
    // The default sets a missing row apart from one that holds "0" or an empty text.
    return um_->getConfigManager()->getConfigValue("PROFILE", "IPAllowAll", "<absent>");
  }
  // The lines "Exception ..." that the request logs.
  std::vector<std::string> loggedBy(const std::string& operation, const std::string& query,
                                    std::string& answer) {
    // The capture has to exist before the request is sent. The answer goes out by reference
    // because the return value is taken by the lines.
    hx::testing::LogCapture log("UserManager");
    answer = ask(operation, query);
    std::vector<std::string> lines;
    for (const std::string& line : log.Lines()) {
      // Other lines of this logger are dropped, so a refusal logged in different words counts as
      // "nothing logged" in the cases.
      if (line.starts_with("Exception ")) lines.push_back(line);
    }
    return lines;
  }
};

TEST_F(UserManagerAccessTest, RecordsAreAddedOnceAndRefusedWhenMalformed) {
  struct Case {
    std::string query;
    std::string answer;
    std::string logged;  // empty: nothing logged
  };
  // Refusals come in two kinds. An address, a range or a list number that will not do is refused
  // without an "Exception" line; a number that does not parse, or a missing field, is logged with
  // its reason. 99999999999 is of the second kind because it does not fit a 32-bit integer. In the
  // last case %2B decodes to a plus sign, and "+1" is accepted as list 1.
  const std::vector<Case> cases = {
      {"ipstart=192.168.1.10&ipend=&allowed=1", kDone, ""},
      {"ipstart=192.168.1.10&ipend=&allowed=1", kRefused, ""},  // the same record again
      {"ipstart=192.168.1.10&ipend=0.0.0.0&allowed=1", kRefused, ""},  // the same, spelt out
      {"ipstart=10.0.0.1&ipend=10.0.0.99&allowed=0", kDone, ""},
      {"ipstart=2001:db8::1&ipend=&allowed=1", kDone, ""},
      {"ipstart=2001:db8::100&ipend=2001:db8::1ff&allowed=0", kDone, ""},
      {"ipstart=10.0.0.1&ipend=2001:db8::1&allowed=0", kRefused, ""},  // two families
      {"ipstart=2001:db8::1&ipend=10.0.0.1&allowed=0", kRefused, ""},
      {"ipstart=172.16.0.1&ipend=&allowed=2", kRefused, ""},  // no such list
      {"ipstart=172.16.0.1&ipend=&allowed=-1", kRefused, ""},
      {"ipstart=not-an-address&ipend=&allowed=1", kRefused, ""},
      {"ipstart=&ipend=&allowed=1", kRefused, ""},
      {"ipstart=172.16.0.1&ipend=somewhere&allowed=1", kRefused, ""},
      {"ipstart=172.16.0.1&ipend=&allowed=",
       kRefused, "Exception Syntax error: Not a valid integer"},
      {"ipstart=172.16.0.1&ipend=&allowed=yes",
       kRefused, "Exception Syntax error: Not a valid integer: yes"},
      {"ipstart=172.16.0.1&ipend=&allowed=1x",
       kRefused, "Exception Syntax error: Not a valid integer: 1x"},
      {"ipstart=172.16.0.1&ipend=&allowed=99999999999",
       kRefused, "Exception Syntax error: Not a valid integer: 99999999999"},
      {"ipstart=172.16.0.1&allowed=1", kRefused, "Exception Not found: ipend"},
      {"ipend=&allowed=1", kRefused, "Exception Not found: ipstart"},
      {"ipstart=172.16.0.1&ipend=", kRefused, "Exception Not found: allowed"},
      {"ipstart=%zz&ipend=&allowed=1", kRefused, ""},  // a bad escape
      {"ipstart=172.16.0.2&ipend=&allowed=%2B1", kDone, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::string answer;
    const auto logged = loggedBy("addipauthrecord", c.query, answer);
    EXPECT_EQ(answer, c.answer);
    // The whole list is compared, so the right line logged twice fails as well.
    EXPECT_EQ(logged,
              c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged});
  }
  EXPECT_EQ(rows(1), (std::vector<std::string>{"IPV4 192.168.1.10 ", "IPV6 2001:db8::1 ",
                                               "IPV4 172.16.0.2 "}));
  EXPECT_EQ(rows(0), (std::vector<std::string>{"IPV4 10.0.0.1 10.0.0.99",
                                               "IPV6 2001:db8::100 2001:db8::1ff"}));  EXPECT_TRUE(rows(2).empty());
}

// IPAllowAll decides which list counts. At "1" an address is blocked when a deny record covers it;
// at "0" it is blocked when no allow record does. Both lists are filled before the switch is
// turned, so the same records are seen under both rules.
TEST_F(UserManagerAccessTest, ListsDecideWhichAddressesAreBlocked) {
  ASSERT_EQ(ask("addipauthrecord", "ipstart=10.0.0.1&ipend=10.0.0.99&allowed=0"), kDone);
  ASSERT_EQ(ask("addipauthrecord", "ipstart=192.168.1.10&ipend=&allowed=1"), kDone);
  ASSERT_EQ(ask("addipauthrecord", "ipstart=2001:db8::1&ipend=2001:db8::ff&allowed=1"), kDone);
  // Written through the config manager and not by "ipaccessallowall", so no form token is needed
  // here.
  um_->getConfigManager()->setConfigValue("PROFILE", "IPAllowAll", "1");
  EXPECT_TRUE(blocked("10.0.0.50"));
  EXPECT_FALSE(blocked("10.0.1.1"));
  um_->getConfigManager()->setConfigValue("PROFILE", "IPAllowAll", "0");
  EXPECT_FALSE(blocked("192.168.1.10"));
  EXPECT_TRUE(blocked("192.168.1.11"));
  // The last group is hexadecimal: 80 lies between 1 and ff, while 100 is the first address past
  // the end of the range.
  EXPECT_FALSE(blocked("2001:db8::80"));
  EXPECT_TRUE(blocked("2001:db8::100"));

  // Removing takes the row and the cached entry; a record that is not there is refused.
  EXPECT_EQ(ask("deleteipauthrecord", "ipstart=192.168.1.10&ipend=&allowed=0"), kRefused);
  // The list number is part of what identifies a record: the same address with allowed=0 was
  // refused just above.
  EXPECT_EQ(ask("deleteipauthrecord", "ipstart=192.168.1.10&ipend=&allowed=1"), kDone);
  // The switch is still at "0", so an address that has lost its allow record is blocked again. A
  // stale cached entry would let it through.
  EXPECT_TRUE(blocked("192.168.1.10"));
  EXPECT_EQ(ask("deleteipauthrecord", "ipstart=192.168.1.10&ipend=&allowed=1"), kRefused);
  EXPECT_EQ(ask("deleteipauthrecord", "ipstart=2001:db8::1&ipend=2001:db8::ff&allowed=1"), kDone);
  EXPECT_TRUE(blocked("2001:db8::80"));
  // This request leaves out the end of the range and gives a list number that is no integer; the
  // deny row must survive it.
  EXPECT_EQ(ask("deleteipauthrecord", "ipstart=10.0.0.1&ipend=&allowed=yes"), kRefused);
  EXPECT_EQ(rows(0), std::vector<std::string>{"IPV4 10.0.0.1 10.0.0.99"});
  EXPECT_TRUE(rows(1).empty());
}

// Records of both lists are added in turn, so the two documents show the filtering by list as well
// as the order of adding.
TEST_F(UserManagerAccessTest, ListDocument) {
  ASSERT_EQ(ask("addipauthrecord", "ipstart=192.168.1.10&ipend=&allowed=1"), kDone);
  ASSERT_EQ(ask("addipauthrecord", "ipstart=10.0.0.1&ipend=10.0.0.99&allowed=0"), kDone);
  ASSERT_EQ(ask("addipauthrecord", "ipstart=172.16.0.1&ipend=172.16.0.9&allowed=1"), kDone);
  ASSERT_EQ(ask("addipauthrecord", "ipstart=2001:db8::1&ipend=&allowed=1"), kDone);
  // A record without an end address still has its ipend element, left empty.
  EXPECT_EQ(ask("getipauthlist", "allowed=1"),
            "<ipauthlist><meta> <totalrecords>3</totalrecords></meta>"
            "<ipauthrecord><ipstart>192.168.1.10</ipstart><ipend></ipend></ipauthrecord>"
            "<ipauthrecord><ipstart>172.16.0.1</ipstart><ipend>172.16.0.9</ipend></ipauthrecord>"
            "<ipauthrecord><ipstart>2001:db8::1</ipstart><ipend></ipend></ipauthrecord>"
            "</ipauthlist>");
  EXPECT_EQ(ask("getipauthlist", "allowed=0"),
            "<ipauthlist><meta> <totalrecords>1</totalrecords></meta>"
            "<ipauthrecord><ipstart>10.0.0.1</ipstart><ipend>10.0.0.99</ipend></ipauthrecord>"
            "</ipauthlist>");

  // An unknown list, a missing field and a number that does not parse give the same empty
  // document; the log line is what tells the last two from the first.
  const std::string none = "<ipauthlist><meta> <totalrecords>0</totalrecords></meta></ipauthlist>";
  EXPECT_EQ(ask("getipauthlist", "allowed=5"), none);
  std::string answer;
  EXPECT_EQ(loggedBy("getipauthlist", "", answer),
            std::vector<std::string>{"Exception Not found: allowed"});
  EXPECT_EQ(answer, none);
  EXPECT_EQ(loggedBy("getipauthlist", "allowed=yes", answer),
            std::vector<std::string>{"Exception Syntax error: Not a valid integer: yes"});
  EXPECT_EQ(answer, none);
  // A bad escape gets no answer at all here, whereas "addipauthrecord" answers the same escape
  // with a refusal.
  EXPECT_TRUE(unanswered("getipauthlist", "allowed=%zz"));
}

// One token serves many requests until it ages out. The clock is moved through two renewals while
// first and second are kept, so the steps cannot be reordered.
TEST_F(UserManagerAccessTest, AllowAllAndWebAccessNeedTheFormToken) {
  // A reference to the manager's own token object, so the renewals seen here are the ones the
  // operations check against.
  Util::RotatingToken& token = *um_->getFormToken();
  const std::string first = token.getToken();
  const auto allowAllBody = [](const std::string& t, const std::string& enable) {
    return "token=" + t + "&enable=" + enable;
  };

  EXPECT_EQ(ask("ipaccessallowall", "", allowAllBody(first, "1")), envelope("ipaccessallowall", 1));
  EXPECT_EQ(allowAll(), "1");
  // Markup is taken out of the stored text.
  EXPECT_EQ(ask("ipaccessallowall", "", allowAllBody(first, "%3Cb%3E0%3C%2Fb%3E")),
            envelope("ipaccessallowall", 1));
  // The text sent was a 0 inside bold tags. It also puts the switch back to "0", which the
  // refusals below start from.
  EXPECT_EQ(allowAll(), "0");

  // Refused, and nothing stored: a wrong, empty or missing token, a missing switch.
  for (const std::string& body : {allowAllBody("wrong", "1"), allowAllBody("", "1"),
                                  std::string("enable=1"), "token=" + first}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(ask("ipaccessallowall", "", body), envelope("ipaccessallowall", 0));
    // Three of the four bodies ask for "1", so a value stored in spite of the refusal would show
    // here.
    EXPECT_EQ(allowAll(), "0");
  }
  // In the query the fields do not count.
  EXPECT_EQ(ask("ipaccessallowall", allowAllBody(first, "1")), envelope("ipaccessallowall", 0));
  EXPECT_TRUE(unanswered("ipaccessallowall", "", "token=%zz&enable=1"));

  // The token stays good through one renewal and not through the second.
  clock_->advanceSeconds(601);
  // After this first renewal the old token is the previous one, and the next request shows that it
  // is still accepted.
  const std::string second = token.getToken();
  ASSERT_NE(second, first);
  EXPECT_EQ(ask("sethttpaccess", "", "httpaccess=local&token=" + first),
            envelope("sethttpaccess", 1));
  // The operation has to change both the running value in the network manager and the saved
  // setting.
  EXPECT_EQ(um_->getNetworkManager()->HTTPAccess(), Defs::HTTP_ACCESS_LOCAL);
  EXPECT_EQ(savedSetting("WebAccess").getString(), "local");
  // With the second renewal, second becomes the previous token and first drops out. Both switches
  // then refuse first, while second still works.
  clock_->advanceSeconds(601);
  ASSERT_NE(token.getToken(), second);
  EXPECT_EQ(ask("ipaccessallowall", "", allowAllBody(first, "1")), envelope("ipaccessallowall", 0));
  EXPECT_EQ(allowAll(), "0");
  EXPECT_EQ(ask("sethttpaccess", "", "httpaccess=all&token=" + first),
            envelope("sethttpaccess", 0));
  EXPECT_EQ(savedSetting("WebAccess").getString(), "local");
  EXPECT_EQ(ask("ipaccessallowall", "", allowAllBody(second, "1")), envelope("ipaccessallowall", 1));
  EXPECT_EQ(allowAll(), "1");

  // Only "all" and "local" change the level.
  struct Case {
    std::string access;
    std::string stored;
  };
  // Each row expects what the last accepted value left: "none" after "all" keeps "all", and "ALL"
  // and the empty text after "local" keep "local". The closing "all" sets the level that the
  // checks after the loop rely on.
  for (const Case& c : std::vector<Case>{{"all", "all"}, {"none", "all"}, {"local", "local"},
                                         {"ALL", "local"}, {"", "local"}, {"all", "all"}}) {
    SCOPED_TRACE(c.access);
    // An unknown level is answered with 1 all the same, so the result does not tell whether the
    // level changed.
    EXPECT_EQ(ask("sethttpaccess", "", "httpaccess=" + c.access + "&token=" + second),
              envelope("sethttpaccess", 1));
    EXPECT_EQ(savedSetting("WebAccess").getString(), c.stored);
  }
  EXPECT_EQ(um_->getNetworkManager()->HTTPAccess(), Defs::HTTP_ACCESS_ALL);
  // A missing field is refused, unlike an empty or unknown value.
  EXPECT_EQ(ask("sethttpaccess", "", "token=" + second), envelope("sethttpaccess", 0));
  EXPECT_EQ(ask("sethttpaccess", "", "httpaccess=local"), envelope("sethttpaccess", 0));
  EXPECT_EQ(savedSetting("WebAccess").getString(), "all");
}

TEST_F(UserManagerAccessTest, RemoteAdminAndSSLAccessSwitches) {
  EXPECT_EQ(ask("getremoteadmin"), envelope("getremoteadmin", 0));
  EXPECT_EQ(ask("getsslaccess"), envelope("getsslaccess", 0));
  struct Case {
    std::string body;
    int result;
    bool stored;
  };
  // stored is the state after the case. "enable=1" is repeated so that "true" and " 1" are seen to
  // turn the switch off, not just to leave it off. "other=1" follows an on-case, so the true it
  // expects shows that a refusal keeps the state.
  const std::vector<Case> cases = {{"enable=1", 1, true},   {"enable=true", 1, false},
                                   {"enable=1", 1, true},   {"enable=%201", 1, false},
                                   {"enable=1", 1, true},   {"other=1", 0, true},
                                   {"enable=0", 1, false}};
  // The tuple members are plain character pointers, which is why the trace text needs std::string
  // before its first plus sign.
  for (const auto& [set, get, setting] :
       {std::tuple{"setremoteadmin", "getremoteadmin", "RemoteAdmin"},
        std::tuple{"setsslaccess", "getsslaccess", "SSLAccess"}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(set) + " " + c.body);
      EXPECT_EQ(ask(set, "", c.body), envelope(set, c.result));
      EXPECT_EQ(savedSetting(setting).getBool(), c.stored);
      EXPECT_EQ(ask(get), envelope(get, c.stored ? 1 : 0));
    }
    EXPECT_TRUE(unanswered(set, "", "enable=%zz"));
  }

  // The SSL switch is what the profile manager reports, and it keeps the relay off.
  ASSERT_EQ(ask("setsslaccess", "", "enable=1"), envelope("setsslaccess", 1));
  // The profile manager follows the setting at once, without a new log-in.
  EXPECT_TRUE(um_->getProfileManager()->isHTTPS());
  // This refusal carries a message, which envelope has no place for.
  EXPECT_EQ(ask("enablerelay"),
            Util::HTTP::getXMLResult("enablerelay", 0,
                                     "Relay cannot be enabled when SSL is enabled."));
  ASSERT_EQ(ask("setsslaccess", "", "enable=0"), envelope("setsslaccess", 1));
  EXPECT_FALSE(um_->getProfileManager()->isHTTPS());
}

TEST_F(UserManagerAccessTest, RefusedWithoutTheOwnersProfile) {
  // Just the profile goes away; the manager keeps running and still answers.
  um_->getProfileManager()->logoutProfile();
  for (const char* operation :
       {"addipauthrecord", "deleteipauthrecord", "getipauthlist", "ipaccessallowall",
        "sethttpaccess", "getremoteadmin", "setremoteadmin", "getsslaccess", "setsslaccess"}) {
    SCOPED_TRACE(operation);
    // One query serves the nine operations, whatever fields they read, because the profile check
    // comes before the fields. The answer's type is therefore "Profile Unavailable" and not the
    // operation's name.
    EXPECT_EQ(ask(operation, "ipstart=10.0.0.1&ipend=&allowed=1"),
              Util::HTTP::getXMLResult("Profile Unavailable", 0,
                                       "No Profile Available for Operation"));
  }
}

}  // namespace
}  // namespace Nelvor::System
