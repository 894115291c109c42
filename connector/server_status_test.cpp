#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector/hx_connector.h"
#include "connector/testing/api_test_server.h"
#include "connector/testing/log_capture.h"

namespace Harbex {
namespace {

using testing::ApiTestServer;
using testing::LogCapture;
using testing::ScriptedReply;

constexpr char kStatusPath[] = "/core/getsystemstatus";
constexpr char kStatusLog[] = "Harbex::HXConnector::getServerStatus";

HXConnector connectorFor(const std::string& url, bool loggedIn = false) {
  auto map =
      std::make_shared<ConfigMap>(ConfigMap{{"url", url}, {"profile", ""}, {"password", ""}});
  std::vector<Poco::Net::HTTPCookie> cookies;
  if (loggedIn) cookies.emplace_back("sid", "1");
  return HXConnector(ConnectorConfig{.configMaps = {map},
                                     .registerStreamFactories = true,
                                     .clientName = "HxWatchdog",
                                     .cookies = cookies});
}

TEST(ServerStatusTest, RepliesAndResults) {
  const struct {
    std::string name;
    ScriptedReply reply;
    bool want;
    std::size_t records;
    bool caught;  // a "Caught Exception" line
  } kCases[] = {
      {"no status record", {.body = testing::StatusReply({})}, true, 0, false},
      {"one record", {.body = testing::StatusReply({"NELVOR_CLOUD"})}, true, 1, false},
      {"two records", {.body = testing::StatusReply({"NELVOR_CLOUD", "OTHER"})}, true, 2, false},
      {"503 with XML",
       {.status = 503, .body = testing::StatusReply({"NELVOR_CLOUD"})},
       false,
       0,
       false},
      {"empty body", {.body = ""}, false, 0, true},
      {"not XML", {.body = "<html><body>oops"}, false, 0, true},
      {"no content length",
       {.body = testing::StatusReply({"A"}), .noContentLength = true},
       true,
       1,
       false},
      {"slow body",
       {.body = testing::StatusReply({"A"}),
        .slowPiece = 16,
        .slowPause = std::chrono::milliseconds(5)},
       true,
       1,
       false},
      {"cut short", {.body = testing::StatusReply({"A", "B"}), .cutAfter = 40}, false, 0, true},
  };
  for (const auto& c : kCases) {
    ApiTestServer server;
    server.reply(kStatusPath, c.reply);
    HXConnector connector = connectorFor(server.url());
    LogCapture log;
    RecordList records{std::make_shared<Record>()};
    EXPECT_EQ(connector.getServerStatus(records, false), c.want) << c.name;
    // On failure the caller's list keeps what it held.
    EXPECT_EQ(records.size(), c.want ? c.records : 1u) << c.name;
    EXPECT_EQ(
        log.contains(std::string(kStatusLog) + " : Caught Exception ", Poco::Message::PRIO_ERROR),
        c.caught)
        << c.name;
    // The elapsed-time line follows success and a caught exception, not a bad status.
    EXPECT_EQ(log.contains(std::string(kStatusLog) + " : Elapsed time = ",
                           Poco::Message::PRIO_INFORMATION),
              c.want || c.caught)
        << c.name;
    auto sent = server.requests();
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].target, "/core/getsystemstatus?nousage=0");
    EXPECT_EQ(sent[0].version, "HTTP/1.1");
    EXPECT_EQ(sent[0].header("User-Agent"), "HxWatchdog");
  }
}

TEST(ServerStatusTest, RefusedConnectionIsACaughtException) {
  int port = 0;
  {
    ApiTestServer gone;
    port = gone.port();
  }
  HXConnector connector = connectorFor("http://127.0.0.1:" + std::to_string(port));
  LogCapture log;
  RecordList records;
  EXPECT_FALSE(connector.getServerStatus(records, false));
  EXPECT_TRUE(log.contains(std::string(kStatusLog) + " : Caught Exception Connection refused",
                           Poco::Message::PRIO_ERROR));
  EXPECT_TRUE(log.contains(std::string(kStatusLog) + " : Elapsed time = "));
}

TEST(ServerStatusTest, LogInTestOnlyWhenAsked) {
  ApiTestServer server;
  server.reply(kStatusPath, {.body = testing::StatusReply({"NELVOR_CLOUD"})});
  HXConnector connector = connectorFor(server.url());
  LogCapture log;
  RecordList records;
  EXPECT_FALSE(connector.getServerStatus(records, true));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(log.contains(
      "Harbex::HXConnector::getServerStatus : Not authenticated. Cannot get server status",
      Poco::Message::PRIO_ERROR));
  EXPECT_FALSE(log.contains("Elapsed time"));
  EXPECT_TRUE(connector.getServerStatus(records, false));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(ServerStatusTest, ElapsedTimeCountsTheWholeCall) {
  ApiTestServer server;
  server.reply(kStatusPath,
               {.body = testing::StatusReply({"A"}), .delay = std::chrono::milliseconds(300)});
  HXConnector connector = connectorFor(server.url());
  LogCapture log;
  RecordList records;
  ASSERT_TRUE(connector.getServerStatus(records, false));
  for (const auto& text : log.texts()) {
    const std::string prefix = std::string(kStatusLog) + " : Elapsed time = ";
    if (text.rfind(prefix, 0) != 0) continue;
    ASSERT_TRUE(text.ends_with(" secs")) << text;
    const double seconds = std::stod(text.substr(prefix.size()));
    EXPECT_GE(seconds, 0.3) << text;
  }
}

TEST(PluginListTest, NeedsALogInAndParsesAnyStatus) {
  ApiTestServer server;
  server.reply("/core/getpluginlaunchlist",
               {.status = 503,
                .body = "<r><plugin><name>a</name></plugin><plugin><name>b</name></plugin></r>"});
  LogCapture log;
  RecordList records;
  HXConnector out = connectorFor(server.url());
  EXPECT_FALSE(out.getInstalledPluginList(records));
  EXPECT_TRUE(log.contains("Not authenticated. Cannot get plugin list", Poco::Message::PRIO_ERROR));
  EXPECT_TRUE(server.requests().empty());

  HXConnector in = connectorFor(server.url(), true);
  ASSERT_TRUE(in.getInstalledPluginList(records));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]->at("name"), "b");
  EXPECT_EQ(log.count(server.url() + "/core/getpluginlaunchlist"), 1);
  EXPECT_TRUE(log.contains("503 ", Poco::Message::PRIO_TRACE));
  EXPECT_EQ(log.count("2 records received "), 1);
  EXPECT_FALSE(log.contains("Elapsed time"));
}

TEST(PluginListTest, NotXmlIsACaughtException) {
  ApiTestServer server;
  server.reply("/core/getpluginlaunchlist", {.body = "nope"});
  HXConnector in = connectorFor(server.url(), true);
  LogCapture log;
  RecordList records;
  EXPECT_FALSE(in.getInstalledPluginList(records));
  EXPECT_TRUE(log.contains("Harbex::HXConnector::getInstalledPluginList : Caught Exception ",
                           Poco::Message::PRIO_ERROR));
}

TEST(ProxyRulesTest, AProxyNeedsHostAndPort) {
  // With a host but no port no proxy is used: the request reaches the server directly.
  ApiTestServer server;
  server.reply(kStatusPath, {.body = testing::StatusReply({"A"})});
  HXConnector connector = connectorFor(server.url());
  auto map = std::make_shared<ConfigMap>(
      ConfigMap{{"url", server.url()}, {"httpproxyhost", "127.0.0.1"}, {"httpproxyuser", "u"}});
  HXConnector noPort(ConnectorConfig{.configMaps = {map}, .clientName = "t"});
  RecordList records;
  EXPECT_TRUE(noPort.getServerStatus(records, false));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/core/getsystemstatus?nousage=0");

  // With host and port, the request goes to the proxy (here a server that is not one).
  ApiTestServer proxy;
  (*map)["httpproxyport"] = std::to_string(proxy.port());
  EXPECT_FALSE(noPort.getServerStatus(records, false));
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, server.url() + "/core/getsystemstatus?nousage=0");
  EXPECT_EQ(proxy.requests()[0].header("Proxy-Authorization"), "");
}

}  // namespace
}  // namespace Harbex
