/*
 * Drives HXConnector against an ApiTestServer that gives canned replies and records the requests
 * it receives, and reads its log lines through a LogCapture. The tests build their connectors
 * mainly through configFor, whose map stays shared with the connector, so that a test can change
 * the url behind a live object. Together they pin down the session state that cookies bring, what
 * copying and resetting carry over, the headers put on a request, and the texts left by a failure.
 * The stream factory test also depends on process-wide state, since it expects no earlier
 * registration.
 */
#include "connector/hx_connector.h"

#include <Poco/Environment.h>
#include <Poco/URI.h>
#include <Poco/URIStreamOpener.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "connector/testing/api_test_server.h"
#include "connector/testing/log_capture.h"

namespace Harbex {
namespace {

using testing::ApiTestServer;
using testing::LogCapture;

// The map holds the url alone, which the test for absent keys relies on when it expects a size of
// 1. Stream factories stay off because the opener they would be registered with is shared by the
// whole process, and a later test expects to find "http" still unsupported there.
ConnectorConfig configFor(const std::string& url, std::vector<Poco::Net::HTTPCookie> cookies = {}) {
  auto map = std::make_shared<ConfigMap>();
  (*map)["url"] = url;
  return ConnectorConfig{.configMaps = {map},
                         .registerStreamFactories = false,
                         .clientName = "HxWatchdog",
                         .cookies = std::move(cookies)};
}

// Gathers the seven state getters so that a single Each(false) covers a connector that is neither
// logged in nor waiting for any login step.
std::vector<bool> flags(const HXConnector& c) {
  return {c.isLoggedIn(),
          c.isLoginFailed(),
          c.isTwoFactorRequired(),
          c.isDeviceAuthRequired(),
          c.isAuthCodeTimedOut(),
          c.isAuthCodeInvalid(),
          c.isAdminApprovalRequired()};
}

TEST(HXConnectorTest, NewConnectorIsLoggedOutWithoutCookiesAndInWithThem) {
  // No request goes through this connector, so nothing has to listen at the address.
  HXConnector out(configFor("http://127.0.0.1:1"));
  EXPECT_THAT(flags(out), ::testing::Each(false));

  ApiTestServer server;
  server.reply("/core/getpluginlaunchlist", {.body = "<list><plugin><n>a</n></plugin></list>"});
  HXConnector in(configFor(
      server.url(), {Poco::Net::HTTPCookie("sid", "42"), Poco::Net::HTTPCookie("lang", "en")}));
  EXPECT_TRUE(in.isLoggedIn());
  RecordList records;
  ASSERT_TRUE(in.getInstalledPluginList(records));
  ASSERT_EQ(records.size(), 1u);
  auto sent = server.requests();
  ASSERT_EQ(sent.size(), 1u);
  // Substrings are enough here: the order and the separator of the two cookies are left open.
  EXPECT_THAT(sent[0].header("Cookie"), ::testing::HasSubstr("sid=42"));
  EXPECT_THAT(sent[0].header("Cookie"), ::testing::HasSubstr("lang=en"));
}

TEST(HXConnectorTest, CopyAssignAndReset) {
  auto config =
      configFor("http://a", {Poco::Net::HTTPCookie("a", "1"), Poco::Net::HTTPCookie("b", "2")});
  HXConnector two(config);
  two.setLastErrorMessage("boom");
  HXConnector copy(two);
  // A copy takes over the session but not the pending error. Taking a message also empties it, so
  // the second take from `two` gives "".
  EXPECT_EQ(copy.takeLastErrorMessage(), "");
  EXPECT_EQ(two.takeLastErrorMessage(), "boom");
  EXPECT_EQ(two.takeLastErrorMessage(), "");
  EXPECT_TRUE(copy.isLoggedIn());

  config.cookies = {Poco::Net::HTTPCookie("x", "1"), Poco::Net::HTTPCookie("y", "2"),
                    Poco::Net::HTTPCookie("z", "3")};
  HXConnector three(config);
  three.setLastErrorMessage("kept");
  three = two;
  // Assignment leaves the target's own pending error in place. The message of `two` was already
  // taken, so a copied one would show up here as "".
  EXPECT_EQ(three.takeLastErrorMessage(), "kept");
  const auto names = [](const HXConnector& c) {
    std::vector<std::string> found;
    for (const auto& cookie : c.getSessionCookies()) found.push_back(cookie.getName());
    return found;
  };
  EXPECT_EQ(names(three), (std::vector<std::string>{"a", "b"}));  // two replace three
  // Self-assignment must not lose the cookies, as it would if the target's list were emptied
  // before the source was read.
  three = three;
  EXPECT_TRUE(three.isLoggedIn());
  EXPECT_EQ(names(three), (std::vector<std::string>{"a", "b"}));

  three.reset();
  EXPECT_THAT(flags(three), ::testing::Each(false));
  // reset gives up this connector's own hold on the map; `copy` goes on reading the url through it
  // below.
  EXPECT_EQ(three.getServerURL(), "");
  // The copies still share the caller's map.
  (*config.configMaps[0])["url"] = "http://b";
  EXPECT_EQ(copy.getServerURL(), "http://b");
}

TEST(HXConnectorTest, ReadingAnAbsentKeyLeavesTheMapAlone) {
  auto config = configFor("http://127.0.0.1:1");
  HXConnector c(config);
  RecordList records;
  c.getServerStatus(records, false);  // reads the proxy keys, which are absent
  // A look-up with operator[] would insert an empty entry for each absent key and push the size
  // above the single "url".
  EXPECT_EQ(config.configMaps[0]->size(), 1u);
}

TEST(HXConnectorTest, ServerUrlIsReadAnewOnEveryRequest) {
  ApiTestServer first, second;
  for (auto* s : {&first, &second}) {
    // Both servers give the same reply, so only the request counts tell which one was asked.
    s->reply("/core/getsystemstatus", {.body = testing::StatusReply({"NELVOR_CLOUD"})});
  }
  auto config = configFor(first.url());
  HXConnector c(config);
  RecordList records;
  ASSERT_TRUE(c.getServerStatus(records, false));
  (*config.configMaps[0])["url"] = second.url();
  ASSERT_TRUE(c.getServerStatus(records, false));
  EXPECT_EQ(first.requests().size(), 1u);
  EXPECT_EQ(second.requests().size(), 1u);
}

// The watchdog's connector has no session: its requests carry no Cookie header at all.
TEST(HXConnectorTest, NoCookieHeaderWithoutCookies) {
  ApiTestServer server;
  server.reply("/core/getsystemstatus", {.body = testing::StatusReply({"NELVOR_CLOUD"})});
  RecordList records;
  HXConnector out(configFor(server.url()));
  ASSERT_TRUE(out.getServerStatus(records, false));
  HXConnector in(configFor(server.url(), {Poco::Net::HTTPCookie("sid", "7")}));
  ASSERT_TRUE(in.getServerStatus(records, true));
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].headers.count("Cookie"), 0u);
  // An exact match: with one cookie the header is the bare pair, with no attributes or trailing
  // separator.
  EXPECT_EQ(sent[1].header("Cookie"), "sid=7");
  Poco::Net::HTTPRequest request;
  out.prepareGetRequest(request, "/x");
  EXPECT_FALSE(request.has("Cookie"));
}

// A server URL that no session can be made for fails each member with its own texts, as a
// connection that cannot be opened does.
TEST(HXConnectorTest, UnusableServerUrlFailsWithEachMembersOwnTexts) {
  // Port 99999 is above the limit of 65535, so Poco refuses the URL while parsing it and no
  // connection is tried.
  auto config = configFor("http://127.0.0.1:99999", {Poco::Net::HTTPCookie("sid", "7")});
  (*config.configMaps[0])["password"] = "pw";
  HXConnector c(config);
  std::string display;
  try {
    // The expected text is taken from Poco itself, which keeps the test independent of the
    // library's wording.
    Poco::URI unused("http://127.0.0.1:99999");
  } catch (const Poco::Exception& e) {
    display = e.displayText();
  }
  ASSERT_FALSE(display.empty());
  LogCapture log;
  std::string message;
  EXPECT_FALSE(c.downloadFile("/d", "f", "unused", message));
  EXPECT_EQ(message, "Failed:" + display);
  EXPECT_TRUE(log.contains("Harbex::HXConnector::downloadFile : [" + display + "] with message ["));
  RecordList metas, records;
  EXPECT_FALSE(c.getVersions("/a", "f", metas, records, message));
  // The exception text follows the file name directly, without a separator. doGuestLogin has no
  // message argument and leaves the bare text to be taken afterwards.
  EXPECT_EQ(message, "Failed getVersions for: /a f" + display);
  EXPECT_FALSE(c.doGuestLogin());
  EXPECT_EQ(c.takeLastErrorMessage(), display);
  EXPECT_THAT(c.takeLastExceptionName(), ::testing::HasSubstr("SyntaxException"));
}

TEST(HXConnectorTest, RequestHeaders) {
  HXConnector c(configFor("http://a", {Poco::Net::HTTPCookie("sid", "7")}));
  const std::string node = Poco::Environment::nodeName();
  Poco::Net::HTTPRequest get, post;
  c.prepareGetRequest(get, "/core/x?a=1");
  c.preparePostRequest(post, "/core/y");
  EXPECT_EQ(get.getMethod(), "GET");
  EXPECT_EQ(get.getURI(), "/core/x?a=1");
  EXPECT_EQ(get.get("User-Agent"), "HxWatchdog");
  EXPECT_EQ(get.get("Device-Info"), "HxWatchdog%28" + node + "%29");
  EXPECT_EQ(post.getMethod(), "POST");
  // %28, %29 and %0A are the percent-encoded parentheses and line feed. On a node called pc1 a GET
  // sends HxWatchdog%28pc1%29, while a POST sends the same with %0A at the end.
  EXPECT_EQ(post.get("Device-Info"), "HxWatchdog%28" + node + "%29%0A");
  Poco::Net::NameValueCollection jar;
  get.getCookies(jar);
  EXPECT_EQ(jar.get("sid"), "7");

  HXConnector out(configFor("http://a"));
  Poco::Net::HTTPRequest none;
  // Without a session the call reports false and leaves the request untouched, so the same object
  // can then be filled by the logged-in connector.
  EXPECT_FALSE(out.addRequestHeaders(none));
  EXPECT_FALSE(none.has("User-Agent"));
  EXPECT_TRUE(c.addRequestHeaders(none));
  EXPECT_EQ(none.get("User-Agent"), "HxWatchdog");
}

TEST(HXConnectorTest, WithoutConfigurationMapNothingIsSent) {
  ApiTestServer server;
  server.reply("/core/getsystemstatus", {.body = testing::StatusReply({"NELVOR_CLOUD"})});
  auto config = configFor(server.url(), {Poco::Net::HTTPCookie("sid", "1")});
  HXConnector reset(config);
  // This connector had a working url before the reset, so the empty request list at the end shows
  // that the loss of the map is what stops it.
  reset.reset();
  HXConnector empty(ConnectorConfig{.configMaps = {}, .clientName = "x"});
  LogCapture log;
  RecordList records;
  EXPECT_FALSE(reset.getServerStatus(records, false));
  EXPECT_FALSE(empty.getServerStatus(records, false));
  EXPECT_TRUE(log.contains("Harbex::HXConnector::getServerStatus : No configuration data loaded",
                           Poco::Message::PRIO_ERROR));
  EXPECT_TRUE(server.requests().empty());
}

TEST(HXConnectorTest, StreamFactoriesAreRegisteredOnceWhenAsked) {
  auto& opener = Poco::URIStreamOpener::defaultOpener();
  HXConnector without(ConnectorConfig{.registerStreamFactories = false});
  EXPECT_FALSE(opener.supportsScheme("http"));
  // Connectors built at once on several threads register once, and none throws.
  std::vector<std::thread> threads;
  // Poco throws when a scheme is registered a second time, and an exception that leaves a thread's
  // function ends the process. A double registration would therefore abort the run instead of
  // failing one expectation.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] { HXConnector c(ConnectorConfig{.registerStreamFactories = true}); });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(opener.supportsScheme("http"));
  EXPECT_TRUE(opener.supportsScheme("ftp"));
  EXPECT_NO_THROW(HXConnector(ConnectorConfig{.registerStreamFactories = true}));
}

TEST(HXConnectorTest, DestructorLogsAtTrace) {
  // The capture starts first and the inner block ends the connector's life, so the destructor has
  // logged by the time the text is searched for.
  LogCapture log;
  { HXConnector c(configFor("http://a")); }
  EXPECT_TRUE(log.contains("Harbex::HXConnector::~HXConnector", Poco::Message::PRIO_TRACE));
}

}  // namespace
}  // namespace Harbex
