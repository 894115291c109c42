// Favourites, access lists, locks, access-control changes, search and redirect detection
// against the test server, each request checked in its record.
#include <gtest/gtest.h>

#include <functional>

#include "connector/hx_connector.h"
#include "connector/member_test_util.h"
#include "connector/ssl_setup.h"
#include "connector/testing/client_tls.h"
#include "connector/testing/api_test_server.h"
#include "connector/testing/log_capture.h"

namespace Harbex {
namespace {

using testing::ApiTestServer;
using testing::CommandReply;
using testing::LogCapture;

// Builds a reply with one meta element and the given number of records, numbered from 1. For "acl"
// and 1 it gives a total of 1 followed by one acl element with id 1; for 0 only the meta element
// remains.
std::string records(const std::string& tag, int count) {
  std::string xml = "<r><meta><total>" + std::to_string(count) + "</total></meta>";
  for (int i = 1; i <= count; ++i)
    xml += "<" + tag + "><id>" + std::to_string(i) + "</id></" + tag + ">";
  return xml + "</r>";
}

// The path is the key for registering replies, while the target is what the server must see
// including the query. The two are equal for the POST member, whose argument travels in the body.
struct ListMember {
  const char* name;
  const char* method;
  const char* path;
  const char* target;
  const char* tag;
  // The callable takes records before metas for each row, and the row for getACLSForPath turns
  // them round to suit that member.
  std::function<bool(HXConnector&, RecordList&, RecordList&)> call;
  const char* body;
};

// Runs four members through the same replies: lists of zero, one and two records, then text that
// is not XML.
TEST(FavoritesSearchTest, ListReadsHandRecordsOver) {
  const std::vector<ListMember> table = {
      {"getAllFavoriteLists", "GET", "/core/getallfavoritelists",
       "/core/getallfavoritelists?type=a%20b", "favoritelist",
       [](HXConnector& c, RecordList& r, RecordList&) { return c.getAllFavoriteLists("a b", r); },
       ""},
      {"getFavoritesInList", "GET", "/core/getfavoritesinlist",
       "/core/getfavoritesinlist?id=7%26&hx=1", "entry",
       [](HXConnector& c, RecordList& r, RecordList&) { return c.getFavoritesInList("7&", r); },
       ""},
      {"getACLSForPath", "GET", "/core/getallaclsforpath", "/core/getallaclsforpath?path=%2Fa",
       "acl",
       [](HXConnector& c, RecordList& r, RecordList& m) { return c.getACLSForPath("/a", m, r); },
       ""},
      {"getAccessDetailsForPath", "POST", "/core/getaccessdetailsforpath",
       "/core/getaccessdetailsforpath", "permission",
       [](HXConnector& c, RecordList& r, RecordList&) {
         return c.getAccessDetailsForPath("/a b", r);
       },
       "fullpath=%2Fa%20b"},
  };
  for (const ListMember& m : table) {
    SCOPED_TRACE(m.name);
    ApiTestServer server;
    // The number of records in the first three replies matches the loop counter below. The third
    // also has status 500, so its records must be accepted in spite of the status.
    server.replies(m.path, {{.body = records(m.tag, 0)},
                            {.body = records(m.tag, 1)},
                            {.status = 500, .body = records(m.tag, 2)},
                            {.body = "not xml"}});
    HXConnector c = testing::LoggedInConnector(server.url());
    LogCapture log;
    for (std::size_t n = 0; n < 3; ++n) {
      // The list starts with one record, so a size of 0 after the first reply shows that old
      // content is replaced and not extended.
      RecordList r{std::make_shared<Record>()}, metas;
      EXPECT_TRUE(m.call(c, r, metas));
      EXPECT_EQ(r.size(), n);
    }
    // The fourth reply cannot be parsed. The record planted here must survive, which shows that
    // the list is touched only after parsing.
    RecordList old{std::make_shared<Record>(Record{{"old", "1"}})};
    RecordList metas;
    EXPECT_FALSE(m.call(c, old, metas));
    EXPECT_EQ(old.front()->count("old"), 1u);
    // Only the GET members go through listRead, which logs the count. One of the replies was
    // empty, so the line appears once.
    if (std::string(m.method) == "GET") {
      EXPECT_EQ(log.count("0 records received "), 1);
    }
    for (const auto& r : server.requests()) {
      EXPECT_EQ(r.method, m.method);
      EXPECT_EQ(r.target, m.target);
      EXPECT_EQ(r.body, m.body);
      EXPECT_EQ(r.version, "HTTP/1.1");
    }
    // A connector without a cookie and then a reset one are tried. The request count stays at the
    // 4 from above, so neither call reached the server.
    HXConnector out(ConnectorConfig{
        .configMaps = {std::make_shared<ConfigMap>(ConfigMap{{"url", server.url()}})}});
    EXPECT_FALSE(m.call(out, old, metas));
    c.reset();
    EXPECT_FALSE(m.call(c, old, metas));
    EXPECT_EQ(server.requests().size(), 4u);
  }
}

TEST(FavoritesSearchTest, LocksAndAccessControl) {
  ApiTestServer server;
  // Both records report success, so the expected false can only come from their number.
  const std::string two = "<c>" + CommandReply("1", "") + CommandReply("1", "") + "</c>";
  // Each path gets its own queue. The lock calls below use all four replies, the unlock calls only
  // the first two.
  for (const char* path : {"/core/lock", "/core/unlock"}) {
    server.replies(path, {{.body = CommandReply("1", "")},
                          {.body = CommandReply("0", "held")},
                          {.body = two},
                          {.body = "not xml"}});
  }
  server.replies(
      "/core/applyacl",
      {{.body = CommandReply("1", "")}, {.body = CommandReply("0", "no")}, {.body = "<c/>"}});
  HXConnector c = testing::LoggedInConnector(server.url());
  LogCapture log;
  // A negative value is used to show that the sign reaches the form unchanged, as readlock=-2.
  EXPECT_TRUE(c.lockFile("/a b", -2));
  EXPECT_TRUE(log.contains("/a b : lock successful!", Poco::Message::PRIO_TRACE));
  EXPECT_FALSE(c.lockFile("/a b", -2));
  EXPECT_EQ(c.takeLastErrorMessage(), "held");
  // The third reply has two records. The planted message must remain, unlike after the refusal
  // before it, which stored "held".
  c.setLastErrorMessage("kept");
  EXPECT_FALSE(c.lockFile("/a b", -2));
  EXPECT_EQ(c.takeLastErrorMessage(), "kept");
  // The fourth reply is not XML: the call fails through the exception handler, which logs the
  // member's name and the error in brackets.
  EXPECT_FALSE(c.lockFile("/a b", -2));
  EXPECT_TRUE(log.contains("Harbex::HXConnector::lockFile [", Poco::Message::PRIO_ERROR));
  for (const auto& r : server.requests("/core/lock"))
    EXPECT_EQ(r.body, "path=%2Fa%20b&readlock=-2");

  EXPECT_TRUE(c.unlockFile("/a"));
  EXPECT_TRUE(log.contains("Unlock successful!", Poco::Message::PRIO_TRACE));
  // The refusal must store its message for unlocking too.
  EXPECT_FALSE(c.unlockFile("/a"));
  EXPECT_EQ(c.takeLastErrorMessage(), "held");
  EXPECT_EQ(server.requests("/core/unlock")[0].body, "path=%2Fa");

  // The quotes and the ampersand would change under form encoding, so an identical body on the
  // server shows that the list is sent raw.
  const std::string acl = "<acl a=\"1&2\"/>";
  EXPECT_TRUE(c.applyAcl("/p q", acl));
  // The planted message must be gone after the refusal, and the refusal's own message "no" must
  // not take its place; it appears only in the log.
  c.setLastErrorMessage("old");
  EXPECT_FALSE(c.applyAcl("/p q", acl));
  EXPECT_EQ(c.takeLastErrorMessage(), "");
  EXPECT_TRUE(log.contains("Apply ACL failed.  result=0 message: no", Poco::Message::PRIO_TRACE));
  // The third reply contains no command record at all, which counts as a failure.
  EXPECT_FALSE(c.applyAcl("/p q", acl));
  // Success, refusal and empty reply must all have produced the same request. No content type is
  // expected because the body is not a form.
  for (const auto& r : server.requests("/core/applyacl")) {
    EXPECT_EQ(r.target, "/core/applyacl?path=%2Fp%20q");
    EXPECT_EQ(r.version, "HTTP/1.0");
    EXPECT_EQ(r.body, acl);
    EXPECT_EQ(r.header("Content-Type"), "");
  }
}

// Compares the whole form as text, so a change in field order, defaults or encoding makes the test
// fail.
TEST(FavoritesSearchTest, SearchBodies) {
  ApiTestServer server;
  server.reply("/core/dosearch", {.body = records("entry", 2)});
  HXConnector c = testing::LoggedInConnector(server.url());
  LogCapture log;
  RecordList entries, metas;
  // All options are left out to bring out the defaults. The total of 4 is sent even though the
  // attribute map is empty.
  EXPECT_TRUE(c.doSearch("a b", "/l", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                         std::nullopt, std::nullopt, std::nullopt, {}, 4, std::nullopt,
                         std::nullopt, false, entries, metas));
  EXPECT_EQ(entries.size(), 2u);
  // The helper writes one meta element whatever the number of records, hence one meta for two
  // entries.
  EXPECT_EQ(metas.size(), 1u);
  EXPECT_TRUE(
      log.contains("2 entries received for saerchstring: a b", Poco::Message::PRIO_INFORMATION));
  EXPECT_EQ(server.requests().back().body,
            "searchstring=a%20b&searchloc=%2Fl&minsize=0&maxsize=0&modifiedstart=&modifiedend=&"
            "searchscope=1&searchresulttype=&searchattr_total=4&start=0&size=50&"
            "maxsearchentries=50");
  // Scope 3 empties the search text although "a b" is passed. The attributes are given out of
  // order and must arrive as Alpha, b%20k, zeta, since upper-case letters sort before lower-case
  // ones in byte order; refresh appears only because it is true.
  EXPECT_TRUE(c.doSearch("a b", "/l", "1", "2", "x y", "z", "3", "5", "t",
                         {{"zeta", "1"}, {"Alpha", "a&b"}, {"b k", "2"}}, 9, "10", "20", true,
                         entries, metas));
  EXPECT_EQ(server.requests().back().body,
            "searchstring=&searchloc=%2Fl&minsize=1&maxsize=2&modifiedstart=x%20y&modifiedend=z&"
            "searchscope=3&searchresulttype=t&Alpha=a%26b&b%20k=2&zeta=1&searchattr_total=9&"
            "start=5&size=10&maxsearchentries=20&refresh=1");
}

// After reset there is no configuration map: each member refuses and nothing is sent.
TEST(FavoritesSearchTest, AfterResetNothingIsSent) {
  ApiTestServer server;
  HXConnector c = testing::LoggedInConnector(server.url());
  c.reset();
  RecordList entries, metas;
  EXPECT_FALSE(c.lockFile("/a", -2));
  EXPECT_FALSE(c.unlockFile("/a"));
  EXPECT_FALSE(c.applyAcl("/a", "<acl/>"));
  EXPECT_FALSE(c.doSearch("a", "/l", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                          std::nullopt, std::nullopt, std::nullopt, {}, 4, std::nullopt,
                          std::nullopt, false, entries, metas));
  // This member needs no log-in and returns nothing, so the empty request list is the only sign
  // that it stopped for lack of a configuration.
  c.detectLan();
  EXPECT_TRUE(server.requests().empty());
}

// Two servers stand for the configured and the adopted address, so the place where a request
// arrives shows which URL was in force.
TEST(FavoritesSearchTest, RedirectChoosesTheServerUrl) {
  ApiTestServer configured;
  ApiTestServer lan;
  lan.reply("/core/unlock", {.body = CommandReply("1", "")});
  configured.reply("/core/unlock", {.body = CommandReply("1", "")});
  // Each detection below uses up one of these replies, so their order must match the calls.
  // Adopting and non-adopting replies alternate at first, which shows that an adopted address does
  // not outlive the next detection.
  configured.replies("/",
                     {{.status = 302,
                       .body = "",
                       .headers = {{"Location", lan.url() + "/ui/core/index.html?x=1"}}},
                      {.status = 302, .body = "", .headers = {{"Location", "/ui/core/index.html"}}},
                      {.status = 302, .body = "", .headers = {{"Location", lan.url()}}},
                      {.status = 200, .body = "home"},
                      {.status = 302, .body = ""}});
  HXConnector c = testing::LoggedInConnector(configured.url());
  LogCapture log;
  c.detectLan();
  EXPECT_EQ(c.getServerURL(), lan.url());
  // Reading the URL back is not enough; a real request has to arrive at the second server.
  EXPECT_TRUE(c.unlockFile("/a"));
  EXPECT_EQ(lan.requests("/core/unlock").size(), 1u);
  EXPECT_TRUE(
      log.contains("Harbex::HXConnector::detectLan : using Redirect Location " + lan.url()));
  c.detectLan();  // only the cut-off text: the configured URL
  EXPECT_EQ(c.getServerURL(), configured.url());
  c.detectLan();  // no cut-off text: the location whole
  EXPECT_EQ(c.getServerURL(), lan.url());
  c.detectLan();  // 200
  EXPECT_EQ(c.getServerURL(), configured.url());
  c.detectLan();  // 302 without Location
  EXPECT_EQ(c.getServerURL(), configured.url());
  // After the last detection found nothing, the same call must reach the configured server again.
  EXPECT_TRUE(c.unlockFile("/a"));
  EXPECT_EQ(configured.requests("/core/unlock").size(), 1u);
  // All five probes arrived here, even those made while the other address was in force, because
  // each detection drops the adopted address before it asks.
  const auto probes = configured.requests("/");
  ASSERT_EQ(probes.size(), 5u);
  // The connector holds a session cookie, so the empty header shows that it is withheld from the
  // probe.
  for (const auto& r : probes) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("User-Agent"), "");
    EXPECT_EQ(r.header("Device-Info"), "");
    EXPECT_EQ(r.header("Cookie"), "");
  }
}

// Every later request, log-in bodies and cookies included, goes to the adopted address: one
// that would take an https connector to plain http (or to no scheme at all) is not adopted.
TEST(FavoritesSearchTest, RedirectThatLeavesHttpsIsNotAdopted) {
  hx::testenv::TestFolder dir("lan-tls");
  auto tls = testing::ClientTls::Make(dir.path());
  ASSERT_TRUE(tls) << tls.error();
  testing::WorkingDirectory here(dir.path());
  initializeSSL("CLIENT_USE", "VERIFY_STRICT");
  ApiTestServer configured({.tls = tls->serverFiles()});
  ASSERT_TRUE(configured.running());
  const std::string port = std::to_string(configured.port());
  // An expected URL equal to the configured one also means that the location must be refused. The
  // cases cover plain http, the same in capitals, a location without a scheme, and an https
  // address under another host name, which is the one adopted.
  const struct {
    std::string location;
    std::string serverUrl;  // after the detection
  } kCases[] = {
      {"http://127.0.0.1:" + port + "/ui/core/index.html", configured.url()},
      {"HTTP://127.0.0.1:" + port, configured.url()},
      {"/elsewhere", configured.url()},
      {"https://localhost:" + port + "/ui/core/index.html", "https://localhost:" + port},
  };
  HXConnector c = testing::LoggedInConnector(configured.url());
  for (const auto& k : kCases) {
    // The reply for "/" is set anew for each case before the detection asks for it.
    configured.reply("/", {.status = 302, .body = "", .headers = {{"Location", k.location}}});
    // A fresh capture for each case keeps a warning from an earlier case from satisfying this one.
    LogCapture log;
    c.detectLan();
    EXPECT_EQ(c.getServerURL(), k.serverUrl) << k.location;
    // Two truth values are compared, so the warning must be present when the location is refused
    // and absent when it is adopted.
    EXPECT_EQ(log.contains("Harbex::HXConnector::detectLan : Redirect Location " +
                               k.location.substr(0, k.location.find("/ui/core/index.html")) +
                               " not used: it leaves https",
                           Poco::Message::PRIO_WARNING),
              k.serverUrl == configured.url())
        << k.location;
  }
  EXPECT_EQ(configured.requests("/").size(), 4u);
}

// No server is started here: these accessors only read what the connector already holds.
TEST(FavoritesSearchTest, Accessors) {
  HXConnector c = testing::LoggedInConnector("http://127.0.0.1:1");
  // The old entry must disappear although there are no uploads to report, so an empty result has
  // to be written to the map and not skipped.
  std::map<std::string, int> progress{{"old", 5}};
  c.getUploadProgress(progress);
  EXPECT_TRUE(progress.empty());
  ASSERT_EQ(c.getSessionCookies().size(), 1u);
  EXPECT_EQ(c.getSessionCookies()[0].getName(), "sid");
  EXPECT_EQ(c.getSessionCookies()[0].getValue(), "s1");
}

// The setter and the fetch are checked together, since the stored status becomes visible only in
// the body of the next fetch.
TEST(FavoritesSearchTest, RemoteClientStatusGoesWithTheNextCommandFetch) {
  ApiTestServer server;
  server.reply("/core/getrmccommands", {.body = "<r/>"});
  auto map = std::make_shared<ConfigMap>(ConfigMap{{"url", server.url()}, {"RMC_CLIENT_ID", "c1"}});
  // The connector is built by hand because it needs the client id in its configuration besides the
  // URL and the cookie.
  HXConnector c(
      ConnectorConfig{.configMaps = {map}, .cookies = {Poco::Net::HTTPCookie("sid", "s1")}});
  // A space and an ampersand are used so that the body below shows both texts encoded on sending,
  // as busy%20now and a%26b.
  c.setRemoteClientStatus("busy now", "a&b");
  EXPECT_TRUE(server.requests().empty());  // the setter sends nothing
  RecordList commands;
  EXPECT_TRUE(c.getRmcCommands(commands));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(
      server.requests()[0].body,
      "remote_client_id=c1&remote_client_status=busy%20now&remote_client_status_message=a%26b");
}

}  // namespace
}  // namespace Harbex
