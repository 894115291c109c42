// The share-access members against the test server: each request as recorded, and the reply's
// records handed over unread.
#include <gtest/gtest.h>

#include <functional>

#include "connector/hx_connector.h"
#include "connector/member_test_util.h"
#include "connector/testing/api_test_server.h"
#include "connector/testing/log_capture.h"

namespace Harbex {
namespace {

using testing::ApiTestServer;
using testing::CommandReply;
using testing::LogCapture;

// Runs the share-access members of HXConnector against a test server and compares the recorded
// requests with a table. Two tests loop over that table: one with a logged-in connector and four
// replies per row, one with a connector that never logged in and another that was reset. The
// replies carry a known number of records with numbered messages, so the loop index tells what a
// member must hand back. The remaining tests cover the body and log line of updateShare, the
// server time stamp and the log line of requestCustomShareURL.
std::string commands(int count, const std::string& tag = "command") {
  std::string xml = "<r><meta><total>" + std::to_string(count) + "</total></meta>";
  for (int i = 1; i <= count; ++i) {
    xml += "<" + tag + "><result>0</result><message>m" + std::to_string(i) + "</message></" + tag +
           ">";
  }
  return xml + "</r>";
}

// One row per member: the arguments are fixed inside call, and the other fields say what the
// server must have recorded for them. The two defaults fit the usual row; getDrmAccess overrides
// both.
struct Member {
  const char* name;
  const char* method;
  const char* target;
  const char* tag;
  std::function<bool(HXConnector&, RecordList&)> call;
  const char* body;
  const char* version = "HTTP/1.1";
  // False for a member that sends its request without a log-in; RefusedWhenLoggedOutOrReset then
  // expects a true result and one request.
  bool loginTest = true;
};

const std::vector<Member>& members() {
  static const std::vector<Member> table = {
      {"searchProfile", "POST", "/core/searchprofiles", "profile",
       [](HXConnector& c, RecordList& l) { return c.searchProfile("a b", l); }, "filter=a%20b"},
      {"setAllowPublicAccess", "POST", "/core/setallowpublicaccess", "command",
       [](HXConnector& c, RecordList& l) { return c.setAllowPublicAccess("S", 1, 0, -3, 1, l); },
       "shareid=S&allowpublicaccess=1&allowpublicupload=0&allowpublicviewonly=-3&"
       "allowpublicuploadonly=1"},
      {"addUserToShare", "POST", "/core/addusertoshare", "command",
       [](HXConnector& c, RecordList& l) { return c.addUserToShare("S", "U&1", l); },
       "userid=U%261&shareid=S"},
      {"addGroupToShare", "POST", "/core/addgrouptoshare", "command",
       [](HXConnector& c, RecordList& l) { return c.addGroupToShare("S", "G", l); },
       "groupid=G&shareid=S"},
      {"deleteUserFromShare", "POST", "/core/deleteuserfromshare", "command",
       [](HXConnector& c, RecordList& l) { return c.deleteUserFromShare("S", "U", l); },
       "userid=U&shareid=S"},
      {"deleteGroupFromShare", "POST", "/core/deletegroupfromshare", "command",
       [](HXConnector& c, RecordList& l) { return c.deleteGroupFromShare("S", "G", l); },
       "groupid=G&shareid=S"},
      {"setUserAccessForShare", "POST", "/core/setuseraccessforshare", "command",
       [](HXConnector& c, RecordList& l) {
         // The argument "x" appears nowhere in the expected body. The other four have distinct
         // values, so a swap would show: "w" is write, "s" is share, "y" is sync, and the empty
         // one is download, which is still sent as "download=".
         return c.setUserAccessForShare("S", "U", "x", "w", "s", "y", "", l);
       },
       "shareid=S&userid=U&download=&share=s&sync=y&write=w"},
      {"setGroupAccessForShare", "POST", "/core/setgroupaccessforshare", "command",
       [](HXConnector& c, RecordList& l) {
         return c.setGroupAccessForShare("S", "G", "x", "1", "0", "1", "0", l);
       },
       "shareid=S&groupid=G&download=0&share=0&sync=1&write=1"},
      {"removeUserFromShare", "POST", "/core/deleteuserfromshare", "command",
       [](HXConnector& c, RecordList& l) { return c.removeUserFromShare("S", "U", l); },
       "shareid=S&userid=U"},
      {"getRandomPassword", "GET", "/core/getrandompassword", "command",
       [](HXConnector& c, RecordList& l) { return c.getRandomPassword(l); }, ""},
      {"requestCustomShareURL", "POST", "/core/updatesharelink", "command",
       [](HXConnector& c, RecordList& l) { return c.requestCustomShareURL("S", "o/l", "n l", l); },
       "shareid=S&oldsharelink=o%2Fl&newsharelink=n%20l"},
      {"getSharePassword", "POST", "/core/getsharepassword", "command",
       [](HXConnector& c, RecordList& l) { return c.getSharePassword("S", l); }, "shareid=S"},
      {"getDrmAccess", "POST", "/core/drmaccess", "drm",
       [](HXConnector& c, RecordList& l) { return c.getDrmAccess("a b&c=%zz\x01", l); },
       "a b&c=%zz\x01", "HTTP/1.0", false},
  };
  return table;
}

TEST(ShareAccessTest, EachMemberSendsItsRequestAndHandsRecordsOverUnread) {
  for (const Member& m : members()) {
    SCOPED_TRACE(m.name);
    ApiTestServer server;
    const std::string path = m.target;
    // Used up in order, one per call: no record, one record, two records under status 500, and a
    // body that cannot be parsed. The third shows that the HTTP status alone does not make a call
    // fail.
    server.replies(path, {{.body = commands(0, m.tag)},
                          {.body = commands(1, m.tag)},
                          {.status = 500, .body = commands(2, m.tag)},
                          {.body = "not xml"}});
    HXConnector c = testing::LoggedInConnector(server.url());
    // Set beforehand to show that neither the good replies nor the failed parse changes the stored
    // message.
    c.setLastErrorMessage("kept");
    LogCapture log;
    for (std::size_t n = 0; n < 3; ++n) {
      // Starts with one empty record, so size 0 in the first pass proves that the list is replaced
      // and not appended to.
      RecordList list{std::make_shared<Record>()};
      EXPECT_TRUE(m.call(c, list));
      // Ends the test on a wrong size, because back() on an empty list is undefined.
      ASSERT_EQ(list.size(), n);
      if (n > 0) {
        EXPECT_EQ(list.back()->at("result"), "0");
        EXPECT_EQ(list.back()->at("message"), "m" + std::to_string(n));
      }
    }
    RecordList old{std::make_shared<Record>(Record{{"old", "1"}})};
    // The fourth reply fails to parse: the call returns false and the caller's list keeps its old
    // record.
    EXPECT_FALSE(m.call(c, old));
    EXPECT_EQ(old.front()->count("old"), 1u);
    EXPECT_EQ(c.takeLastErrorMessage(), "kept");

    const auto sent = server.requests();
    // Four calls give four requests, so the failed one is not sent again.
    ASSERT_EQ(sent.size(), 4u);
    for (const auto& r : sent) {
      EXPECT_EQ(r.method, m.method);
      EXPECT_EQ(r.target, m.target);
      EXPECT_EQ(r.version, m.version);
      EXPECT_EQ(r.body, m.body);
      EXPECT_EQ(r.header("Cookie"), "sid=s1");
      if (std::string(m.method) == "POST") {
        EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
      }
    }
  }
}

TEST(ShareAccessTest, RefusedWhenLoggedOutOrReset) {
  for (const Member& m : members()) {
    SCOPED_TRACE(m.name);
    ApiTestServer server;
    server.reply(m.target, {.body = commands(1, m.tag)});
    HXConnector out(ConnectorConfig{
        .configMaps = {std::make_shared<ConfigMap>(ConfigMap{{"url", server.url()}})}});
    LogCapture log;
    RecordList list{std::make_shared<Record>(Record{{"old", "1"}})};
    // getDrmAccess, the row with loginTest false, succeeds here and sends one request; the others
    // are refused before anything is sent.
    EXPECT_EQ(m.call(out, list), !m.loginTest);
    EXPECT_EQ(server.requests().size(), m.loginTest ? 0u : 1u);
    if (m.loginTest) {
      EXPECT_EQ(list.front()->count("old"), 1u);
      EXPECT_TRUE(log.contains("Not authenticated.", Poco::Message::PRIO_ERROR));
    }
    HXConnector c = testing::LoggedInConnector(server.url());
    c.reset();
    // The count may already be 1 from the getDrmAccess call above, so the check after reset
    // compares with this value and not with zero.
    const std::size_t before = server.requests().size();
    // After reset the member without a log-in test is refused too.
    EXPECT_FALSE(m.call(c, list));
    EXPECT_EQ(server.requests().size(), before);
  }
}

TEST(ShareAccessTest, UpdateShareBody) {
  struct Case {
    bool password, notify;
    std::string sizeLimit, validity, body;
  };
  // The size limit is read as a leading number: "250 MB" gives 250, "  42" gives 42, "MB" gives 0,
  // and values beyond 32 bits stop at 2147483647 or -2147483648. notify is inverted into
  // hidenotifications. Without the password flag or a validity date, that field is left out; a
  // date gets 12:00:00 appended.
  const std::vector<Case> cases = {
      {true, true, "250 MB", "2027-01-02",
       "shareid=S%201&sharename=n&hidenotifications=0&sharesizelimit=250&maxdownloads=5&"
       "sharepassword=p%26w&validityperiod=2027-01-02%2012%3A00%3A00"},
      {false, false, "  42", "",
       "shareid=S%201&sharename=n&hidenotifications=1&sharesizelimit=42&maxdownloads=5"},
      {false, true, "MB", "",
       "shareid=S%201&sharename=n&hidenotifications=0&sharesizelimit=0&"
       "maxdownloads=5"},
      {false, true, "99999999999", "",
       "shareid=S%201&sharename=n&hidenotifications=0&sharesizelimit=2147483647&maxdownloads=5"},
      {false, true, "-99999999999x", "",
       "shareid=S%201&sharename=n&hidenotifications=0&sharesizelimit=-2147483648&"
       "maxdownloads=5"},
  };
  ApiTestServer server;
  server.reply("/app/pelmoraplus/updateshare", {.body = commands(1)});
  HXConnector c = testing::LoggedInConnector(server.url());
  LogCapture log;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.body);
    RecordList metas;
    EXPECT_TRUE(c.updateShare("S 1", "p&w", "n", k.password, k.notify, k.sizeLimit, "5", k.validity,
                              metas));
    ASSERT_EQ(metas.size(), 1u);  // the meta maps, not the command records
    EXPECT_EQ(metas.front()->at("total"), "1");
    EXPECT_EQ(server.requests().back().body, k.body);
  }
  // The encoded password must not reach the log; the next check shows that the field name stays
  // with an empty value. Only the first case sends both fields, so it supplies that line.
  EXPECT_FALSE(log.contains("p%26w"));
  EXPECT_TRUE(log.contains("&sharepassword=&validityperiod=", Poco::Message::PRIO_TRACE));
}

TEST(ShareAccessTest, ServerTimeStampAndLogLines) {
  ApiTestServer server;
  server.replies("/core/serverts", {{.body = "1766030000"}, {.status = 404, .body = "gone"}});
  server.reply("/core/updatesharelink", {.body = commands(1)});
  HXConnector out(ConnectorConfig{
      .configMaps = {std::make_shared<ConfigMap>(ConfigMap{{"url", server.url()}})}});
  std::string ts = "old";
  EXPECT_TRUE(out.getServerTs(ts));  // no log-in test
  EXPECT_EQ(ts, "1766030000");
  // Status 404 makes this call fail, and the time stamp read before survives instead of becoming
  // "gone".
  EXPECT_FALSE(out.getServerTs(ts));
  EXPECT_EQ(ts, "1766030000");
  EXPECT_EQ(server.requests("/core/serverts").size(), 2u);
  EXPECT_EQ(server.requests("/core/serverts")[0].method, "GET");

  HXConnector c = testing::LoggedInConnector(server.url());
  LogCapture log;
  RecordList list;
  EXPECT_TRUE(c.requestCustomShareURL("S", "a", "b", list));
  // The log line is the address, one space and the encoded body. It is expected at error priority
  // although the call succeeded.
  EXPECT_TRUE(
      log.contains(server.url() + "/core/updatesharelink shareid=S&oldsharelink=a&newsharelink=b",
                   Poco::Message::PRIO_ERROR));
}

}  // namespace
}  // namespace Harbex
