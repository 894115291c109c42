// The share members against the test server: each request as recorded, and how the reply is
// handed over (records unread, bodies raw, the two members with a success test).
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

// Checks the share members of HXConnector through a table that pairs a call with its path, record
// tag and expected body. Record members and text members are told apart by the tag: rows with an
// empty tag are skipped by the record test and covered by the tests for raw bodies, the shared
// link and the share mail. The last test runs the whole table against connectors without a
// session. Results land in an Out prefilled with old values, which lets the tests tell replaced
// output from untouched output.
HXConnector loggedIn(const std::string& url) { return testing::LoggedInConnector(url); }

// A reply with `count` records of `tag` (field id = 1, 2, ...) and one meta map.
std::string recordsReply(const std::string& tag, int count) {
  std::string xml = "<reply><meta><total>" + std::to_string(count) + "</total></meta>";
  for (int i = 1; i <= count; ++i) {
    xml += "<" + tag + "><id>" + std::to_string(i) + "</id><result>0</result></" + tag + ">";
  }
  return xml + "</reply>";
}

// Collects whatever a member may write. The "old" values show afterwards whether a list or the
// text was replaced or left alone.
struct Out {
  RecordList records{std::make_shared<Record>(Record{{"old", "1"}})};
  RecordList metas{std::make_shared<Record>(Record{{"old", "1"}})};
  std::string text = "old";
};

struct ListMember {
  const char* name;
  const char* path;
  const char* tag;  // empty: a text member
  // Fixes the arguments and picks the fields of Out that the member fills, so the tests can treat
  // members with different signatures alike.
  std::function<bool(HXConnector&, Out&)> call;
  const char* body;
  // True for quickShare and getUserAccessForShare, which also give out the meta maps.
  bool handsMetas;
};

// The sendShareToEmail row must stay last, because SharedLinkAndShareMail fetches it with back().
const std::vector<ListMember>& listMembers() {
  static const std::vector<ListMember> table = {
      {"quickShare", "/app/pelmoraplus/quickshare", "share",
       [](HXConnector& c, Out& o) { return c.quickShare("/a b", o.records, o.metas); },
       "sharelocation=%2Fa%20b", true},
      {"deleteShare", "/core/deleteshare", "command",
       [](HXConnector& c, Out& o) { return c.deleteShare("7&x", o.records); }, "shareid=7%26x",
       false},
      {"getProfileSettings", "/core/getprofilesettings", "profilesettings",
       [](HXConnector& c, Out& o) { return c.getProfileSettings(o.records); }, "", false},
      {"getUserAccessForShare", "/core/getuseraccessforshare", "user",
       [](HXConnector& c, Out& o) { return c.getUserAccessForShare("7", o.records, o.metas); },
       "shareid=7", true},
      {"getGroupAccessForShare", "/core/getgroupaccessforshare", "group",
       [](HXConnector& c, Out& o) { return c.getGroupAccessForShare("7", o.records); }, "shareid=7",
       false},
      {"getShareForId", "/core/getshareforid", "share",
       [](HXConnector& c, Out& o) { return c.getShareForId("7", o.records); }, "shareid=7", false},
      {"getShareActivityForShare", "/core/getshareactivityforshare", "shareactivity",
       [](HXConnector& c, Out& o) { return c.getShareActivityForShare("7", o.records); },
       "shareid=7", false},
      {"getShareForPath", "/core/getshareforpath", "share",
       [](HXConnector& c, Out& o) { return c.getShareForPath("/p q", o.records); }, "path=%2Fp%20q",
       false},
      {"getShares", "/core/getshares", "share",
       [](HXConnector& c, Out& o) { return c.getShares(o.records); }, "", false},
      {"leaveShare", "/core/leaveshare", "command",
       [](HXConnector& c, Out& o) { return c.leaveShare("/p", o.records); }, "path=%2Fp", false},
      {"searchGroups", "/core/searchgroups", "group",
       [](HXConnector& c, Out& o) { return c.searchGroups(o.records); }, "", false},
      {"getPrivateURLForEmail", "/core/getprivateurlforemail", "",
       [](HXConnector& c, Out& o) { return c.getPrivateURLForEmail("7", o.text); }, "shareid=7",
       false},
      {"getUploadForm", "/core/getuploadform", "",
       [](HXConnector& c, Out& o) { return c.getUploadForm("7", o.text); }, "shareid=7", false},
      {"getUrlForEmail", "/core/geturlforemail", "",
       [](HXConnector& c, Out& o) { return c.getUrlForEmail("7", "my share", o.text); },
       "shareid=7&sharename=my%20share", false},
      {"getSharedLink", "/core/getsharedlink", "",
       [](HXConnector& c, Out& o) { return c.getSharedLink("/a b", o.text); }, "", false},
      {"sendShareToEmail", "/core/sendsharetoemail", "",
       [](HXConnector& c, Out& o) {
         // The message holds characters with a meaning in form bodies. "a&b=c+d e" must become
         // "a%26b%3Dc%2Bd%20e": the plus is escaped, and the space is %20 and not a plus.
         return c.sendShareToEmail("me", "you@x", "n", "/l", "u", "a&b=c+d e", "1", "r", "7",
                                   o.text);
       },
       "from=me&toemailid=you%40x&sharename=n&sharelocation=%2Fl&url=u&message=a%26b%3Dc%2Bd%20e&"
       "publicshare=1&replyto=r&userid=7",
       false},
  };
  return table;
}

TEST(SharesTest, RecordMembersHandEveryReplyOverUnread) {
  for (const ListMember& m : listMembers()) {
    // Rows without a tag have no record element to build a reply from.
    if (std::string(m.tag).empty()) continue;
    SCOPED_TRACE(m.name);
    ApiTestServer server;
    // Replies with 0, 1 and 2 records match the loop index below. The third also has status 500,
    // which must not turn the call into a failure; the fourth ends in a parse error.
    server.replies(m.path, {{.body = recordsReply(m.tag, 0)},
                            {.body = recordsReply(m.tag, 1)},
                            {.status = 500, .body = recordsReply(m.tag, 2)},
                            {.body = "not xml"}});
    HXConnector c = loggedIn(server.url());
    c.setLastErrorMessage("kept");
    LogCapture log;
    for (std::size_t n = 0; n < 3; ++n) {
      // A fresh Out per pass, so a list left from the previous reply cannot pass for a new one.
      Out o;
      EXPECT_TRUE(m.call(c, o));
      ASSERT_EQ(o.records.size(), n);
      if (n > 0) {
        EXPECT_EQ(o.records.back()->at("result"), "0");  // a refusal is not read
      }
      ASSERT_EQ(o.metas.size(), 1u);  // the reply's one map, or the old one kept
      // A member that gives out no metas leaves the old map, which has no "total" key, hence the
      // expected count of 0.
      EXPECT_EQ(o.metas.front()->count("total"), m.handsMetas ? 1u : 0u);
    }
    Out o;
    // With the unparseable reply the call fails, and neither list may have been touched.
    EXPECT_FALSE(m.call(c, o));
    EXPECT_EQ(o.records.front()->count("old"), 1u);
    EXPECT_EQ(o.metas.front()->count("old"), 1u);
    // The failure must be logged at error priority under the member's own name.
    EXPECT_TRUE(
        log.contains(std::string("Harbex::HXConnector::") + m.name, Poco::Message::PRIO_ERROR));
    EXPECT_EQ(c.takeLastErrorMessage(), "kept");

    const auto sent = server.requests();
    // One request per call, with no second attempt after the parse error.
    ASSERT_EQ(sent.size(), 4u);
    for (const auto& r : sent) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.target, m.path);
      EXPECT_EQ(r.version, "HTTP/1.1");
      EXPECT_EQ(r.body, m.body);
      EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
      // Also holds for the members without fields, where the header must say 0.
      EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
      EXPECT_EQ(r.header("Cookie"), "sid=s1");
    }
    // Applies to getProfileSettings, getShares and searchGroups. Their trace line is the bare
    // address; the second check makes sure no space for a body follows it.
    if (std::string(m.body).empty()) {
      EXPECT_TRUE(log.contains(server.url() + m.path, Poco::Message::PRIO_TRACE));
      EXPECT_EQ(log.count(server.url() + m.path + " "), 0);
    }
  }
}

TEST(SharesTest, TextMembersHandBackTheRawBody) {
  for (const char* name : {"getPrivateURLForEmail", "getUploadForm", "getUrlForEmail"}) {
    SCOPED_TRACE(name);
    // The result of find_if is dereferenced without a test, so the names in the loop must exist in
    // the table. Comparing with a std::string compares the characters and not the pointers.
    const ListMember& m =
        *std::find_if(listMembers().begin(), listMembers().end(),
                      [&](const ListMember& x) { return x.name == std::string(name); });
    ApiTestServer server;
    // The line ending and the control character must come through unchanged, and the body sent
    // with status 500 counts as text like the first.
    server.replies(m.path, {{.body = "<a>x</a>\r\n"}, {.status = 500, .body = "oops \x01"}});
    HXConnector c = loggedIn(server.url());
    Out o;
    EXPECT_TRUE(m.call(c, o));
    EXPECT_EQ(o.text, "<a>x</a>\r\n");
    EXPECT_TRUE(m.call(c, o));
    EXPECT_EQ(o.text, "oops \x01");
    for (const auto& r : server.requests()) EXPECT_EQ(r.body, m.body);
  }
}

TEST(SharesTest, SharedLinkAndShareMail) {
  ApiTestServer server;
  // One reply per call below: a link, an empty link, a refusal, no record at all, and text that is
  // not XML.
  server.replies("/core/getsharedlink", {{.body = CommandReply("1", "https://l/x")},
                                         {.body = CommandReply("1", "")},
                                         {.body = CommandReply("0", "no")},
                                         {.body = "<commands></commands>"},
                                         {.body = "not xml"}});
  // The mail replies in order: sent, refused with a reason, refused without one, two status
  // records, and text that is not XML.
  server.replies(
      "/core/sendsharetoemail",
      {{.body = "<r><emailstatus><status>1</status></emailstatus></r>"},
       {.body = "<r><emailstatus><status>0</status><reason>bad</reason></emailstatus></r>"},
       {.body = "<r><emailstatus><status>0</status></emailstatus></r>"},
       {.body = "<r><emailstatus><status>1</status></emailstatus>"
                "<emailstatus><status>1</status></emailstatus></r>"},
       {.body = "not xml"}});
  HXConnector c = loggedIn(server.url());
  LogCapture log;
  std::string link = "old";
  EXPECT_TRUE(c.getSharedLink("/a b", link));
  EXPECT_EQ(link, "https://l/x");
  EXPECT_TRUE(c.getSharedLink("/a b", link));
  // Success with an empty message overwrites the previous link.
  EXPECT_EQ(link, "");
  // Set once for the three failing calls that follow; none of them may change it.
  link = "kept";
  EXPECT_FALSE(c.getSharedLink("/a b", link));
  EXPECT_TRUE(
      log.contains("Harbex::HXConnector::getSharedLink: Get Share Link Failed...  result=0 "
                   "message: no",
                   Poco::Message::PRIO_ERROR));
  // No record at all is reported with the same text as too many.
  EXPECT_FALSE(c.getSharedLink("/a b", link));
  EXPECT_TRUE(
      log.contains("Harbex::HXConnector::getSharedLink : Unexpected XML response. More "
                   "than the expected records received!",
                   Poco::Message::PRIO_ERROR));
  EXPECT_FALSE(c.getSharedLink("/a b", link));
  EXPECT_EQ(link, "kept");
  // One line per call, so the calls that failed were traced as well.
  EXPECT_EQ(log.count(server.url() + "/core/getsharedlink %2Fa%20b"), 5);
  for (const auto& r : server.requests("/core/getsharedlink")) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/core/getsharedlink?sharelocation=%2Fa%20b");
    EXPECT_EQ(r.body, "");
    // A GET without a body must not carry the form content type.
    EXPECT_EQ(r.header("Content-Type"), "");
  }

  const ListMember& mail = listMembers().back();
  Out o;
  EXPECT_TRUE(mail.call(c, o));
  // A sent mail leaves the out text alone; success is seen in the return value and the trace line.
  EXPECT_EQ(o.text, "old");
  EXPECT_TRUE(
      log.contains("Email sent to new user you@x successfully!", Poco::Message::PRIO_TRACE));
  EXPECT_FALSE(mail.call(c, o));
  EXPECT_EQ(o.text, "bad");
  EXPECT_FALSE(mail.call(c, o));
  // The refusal without a reason clears the text, so "bad" from the call before does not linger.
  EXPECT_EQ(o.text, "");
  o.text = "kept";
  EXPECT_FALSE(mail.call(c, o));
  // Two status records make the call fail without writing a text, unlike a refusal.
  EXPECT_EQ(o.text, "kept");
  EXPECT_FALSE(mail.call(c, o));
  // rfind with position 0 tests for a prefix. The text after the address comes from the exception
  // and is left open.
  EXPECT_EQ(o.text.rfind("Failed to send email to new user : you@x", 0), 0u);
  for (const auto& r : server.requests("/core/sendsharetoemail")) EXPECT_EQ(r.body, mail.body);
}

TEST(SharesTest, RefusedWhenLoggedOutOrReset) {
  for (const ListMember& m : listMembers()) {
    SCOPED_TRACE(m.name);
    ApiTestServer server;
    // The prepared reply reports success, so a false result below can only come from the
    // connector's own refusal.
    server.reply(m.path, {.body = CommandReply("1", "1")});
    HXConnector out(ConnectorConfig{
        .configMaps = {std::make_shared<ConfigMap>(ConfigMap{{"url", server.url()}})}});
    LogCapture log;
    Out o;
    EXPECT_FALSE(m.call(out, o));
    EXPECT_TRUE(log.contains("Not authenticated.", Poco::Message::PRIO_ERROR));
    EXPECT_EQ(o.records.front()->count("old"), 1u);
    // The one member that also explains the refusal in its out text.
    if (std::string(m.name) == "sendShareToEmail") {
      EXPECT_EQ(o.text, "Failed: No Authentication to send email");
    } else {
      EXPECT_EQ(o.text, "old");
    }
    HXConnector c = loggedIn(server.url());
    c.reset();
    EXPECT_FALSE(m.call(c, o));
    // Covers both connectors: neither the one never logged in nor the one that was reset may reach
    // the server.
    EXPECT_TRUE(server.requests().empty());
  }
}

}  // namespace
}  // namespace Harbex
