// The proxy rules through real proxies (tinyproxy from scripts/servers.sh): one open, one that
// asks for Basic credentials.
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include "connector/hx_connector.h"
#include "connector/ssl_setup.h"
#include "connector/testing/api_test_server.h"
#include "connector/testing/client_tls.h"
#include "connector/testing/log_capture.h"
#include "pkg/testenv/testenv.h"

namespace Harbex {
namespace {

using testing::ApiTestServer;

struct Proxy {
  std::string host, port, user, password;
};

// Splits a proxy URL into the separate values that the connector's configuration takes. User info
// is cut at its first colon, so "u:a:b" gives user u and password a:b; without a colon both stay
// empty.
Proxy proxyFrom(const std::string& url) {
  const Poco::URI uri(url);
  // For a URL without a port, getPort() returns the well-known port of its scheme.
  Proxy p{uri.getHost(), std::to_string(uri.getPort()), "", ""};
  const std::string info = uri.getUserInfo();
  if (const auto colon = info.find(':'); colon != std::string::npos) {
    p.user = info.substr(0, colon);
    p.password = info.substr(colon + 1);
  }
  return p;
}

// Makes one status call through the given proxy settings. The keys are copied into a new map, so
// adding the url leaves the caller's map unchanged, and each call has its own connector. Success
// also requires the single record that the scripted reply contains.
bool statusThrough(const std::string& serverUrl, const ConfigMap& proxyKeys) {
  auto map = std::make_shared<ConfigMap>(proxyKeys);
  (*map)["url"] = serverUrl;
  HXConnector connector(ConnectorConfig{.configMaps = {map}, .clientName = "HxWatchdog"});
  RecordList records;
  return connector.getServerStatus(records, false) && records.size() == 1;
}

// The server belongs to the fixture, so each test counts its requests from zero.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.reply("/core/getsystemstatus", {.body = testing::StatusReply({"NELVOR_CLOUD"})});
  }
  ApiTestServer server_;
};

TEST_F(ProxyTest, OpenProxyCarriesPlainRequests) {
  HX_REQUIRE_SERVER(url, "HX_TEST_PROXY");
  const Proxy p = proxyFrom(url);
  EXPECT_TRUE(statusThrough(server_.url(), {{"httpproxyhost", p.host}, {"httpproxyport", p.port}}));
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].param("nousage"), "0");
  // A port that is no number gives port 0: nothing gets through.
  testing::LogCapture log;
  EXPECT_FALSE(statusThrough(server_.url(), {{"httpproxyhost", p.host}, {"httpproxyport", "x"}}));
  EXPECT_TRUE(log.contains("getServerStatus : Caught Exception "));
  // The count is still one, so the connector did not fall back to a direct connection when the
  // proxy could not be used.
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(ProxyTest, CredentialsOnlyWhenBothAreGiven) {
  HX_REQUIRE_SERVER(url, "HX_TEST_PROXY_AUTH");
  const Proxy p = proxyFrom(url);
  const ConfigMap base = {{"httpproxyhost", p.host}, {"httpproxyport", p.port}};
  auto with = [&](ConfigMap extra) {
    ConfigMap keys = base;
    // merge() adds only keys that are absent, so the host and port from base would win over
    // duplicates in extra.
    keys.merge(extra);
    return keys;
  };
  const struct {
    std::string name;
    ConfigMap keys;
    bool want;
  } kCases[] = {
      {"both", with({{"httpproxyuser", p.user}, {"httpproxypassword", p.password}}), true},
      {"no password", with({{"httpproxyuser", p.user}}), false},
      {"empty password", with({{"httpproxyuser", p.user}, {"httpproxypassword", ""}}), false},
      {"wrong password", with({{"httpproxyuser", p.user}, {"httpproxypassword", "nope"}}), false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(statusThrough(server_.url(), c.keys), c.want) << c.name;
  }
  // Of the four cases only "both" reaches the server; the other three end before it, which shows
  // that the refusal does not come from the server.
  EXPECT_EQ(server_.requests().size(), 1u);
}

// The server here needs certificate files that exist only once the test runs, so it is built in
// the body instead of coming from the fixture.
TEST(ProxyTlsTest, HttpsGoesThroughBothProxies) {
  HX_REQUIRE_SERVER(open, "HX_TEST_PROXY");
  HX_REQUIRE_SERVER(auth, "HX_TEST_PROXY_AUTH");
  hx::testenv::TestFolder dir("proxy-tls");
  auto tls = testing::ClientTls::Make(dir.path());
  ASSERT_TRUE(tls) << tls.error();
  // The current directory is switched to the certificate folder before initializeSSL, which is
  // given no path of its own.
  testing::WorkingDirectory here(dir.path());
  initializeSSL("CLIENT_USE", "VERIFY_STRICT");
  ApiTestServer server({.tls = tls->serverFiles()});
  server.reply("/core/getsystemstatus", {.body = testing::StatusReply({"NELVOR_CLOUD"})});
  const Proxy o = proxyFrom(open), a = proxyFrom(auth);
  EXPECT_TRUE(statusThrough(server.url(), {{"httpproxyhost", o.host}, {"httpproxyport", o.port}}));
  EXPECT_TRUE(statusThrough(server.url(), {{"httpproxyhost", a.host},
                                           {"httpproxyport", a.port},
                                           {"httpproxyuser", a.user},
                                           {"httpproxypassword", a.password}}));
  // One request for each proxy: both calls arrived, and neither was sent twice.
  EXPECT_EQ(server.requests().size(), 2u);
  // The tunnel does not weaken verification: a self-signed server is still refused.
  ApiTestServer selfSigned({.tls = testing::ClientTls::files(tls->certs.self_signed)});
  selfSigned.reply("/core/getsystemstatus", {.body = testing::StatusReply({"NELVOR_CLOUD"})});
  EXPECT_FALSE(
      statusThrough(selfSigned.url(), {{"httpproxyhost", o.host}, {"httpproxyport", o.port}}));
}

}  // namespace
}  // namespace Harbex
