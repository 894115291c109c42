// A host's whole sign-in over HTTPS through the authenticating proxy (tinyproxy from
// scripts/servers.sh), against the test server: two-factor, secret question, device access,
// then remote management.
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include "connector/hx_connector.h"
#include "connector/ssl_setup.h"
#include "connector/testing/api_test_server.h"
#include "connector/testing/client_tls.h"
#include "connector/testing/log_capture.h"
#include "connector/testing/proxy_settings.h"
#include "connector/uri_encoding.h"
#include "pkg/testenv/testenv.h"

namespace Harbex {
namespace {

using testing::ApiTestServer;
using testing::CommandReply;
using testing::ScriptedReply;

// One connector and one server live through the whole test, so the steps depend on their order:
// each log-in leaves the cookies and flags that the next step starts from.
TEST(SignInEndToEndTest, WholeSignInThroughTheAuthenticatingProxy) {
  HX_REQUIRE_SERVER(proxyUrl, "HX_TEST_PROXY_AUTH");
  hx::testenv::TestFolder dir("signin-tls");
  auto tls = testing::ClientTls::Make(dir.path());
  ASSERT_TRUE(tls) << tls.error();
  testing::WorkingDirectory here(dir.path());
  initializeSSL("CLIENT_USE", "VERIFY_STRICT");
  ApiTestServer server({.tls = tls->serverFiles()});
  ASSERT_TRUE(server.running());

  const std::string token = "2fa-token-e2e";
  // Result 3 carries the second-factor token in its message field, so the first guest log-in
  // returns false with the two-factor flag set.
  server.reply("/core/loginguest", {.body = CommandReply("3", token)});
  // Two Set-Cookie headers, one with attributes. The session must send back just the name=value
  // pairs, joined by "; ".
  server.reply("/core/2falogin", {.body = CommandReply("1", ""),
                                  .headers = {{"Set-Cookie", "sid=two-factor; Path=/; Secure"},
                                              {"Set-Cookie", "route=a"}}});
  server.reply("/core/getauthenticationinfo",
               {.body = "<r><info><profile>alice</profile></info></r>"});
  // Played in order: the first answer is met with another question, and the second logs in and
  // hands out a new session cookie.
  server.replies("/core/authenticateprofile",
                 {{.body = CommandReply("2", "Second question?")},
                  {.body = CommandReply("1", ""), .headers = {{"Set-Cookie", "sid=remote"}}}});
  server.reply("/core/requestdeviceaccess",
               {.body = CommandReply("1", "Authorize in the browser")});
  server.reply("/core/registerclientforrmc", {.body = CommandReply("1", "")});
  server.reply("/core/getrmccommands",
               {.body = "<commands><rmc_command><rid>5</rid></rmc_command><rmc_command><rid>9"
                        "</rid></rmc_command><rmc_command><rid>12</rid></rmc_command>"
                        "</commands>"});
  server.reply("/core/ackrmccommands", {.body = CommandReply("1", "")});

  // The password and the answer contain a space, so their percent-encoded forms differ from the
  // plain ones and the log check at the end has to look for both.
  ConfigMap settings{
      {"url", server.url()},         {"profile", "alice"},
      {"password", "pw e2e"},        {"remoteans", "answer e2e"},
      {"RMC_CLIENT_ID", "client-7"}, {"RMC_CLIENT_DISP_NAME", "Laptop"},
  };
  // The test keeps its own pointer to this map because it adds the device code and the log-in mode
  // after the connector has been built.
  auto map = std::make_shared<ConfigMap>(testing::AddProxySettings(settings, proxyUrl));
  HXConnector connector(ConnectorConfig{.configMaps = {map}, .clientName = "HxClient"});
  testing::LogCapture log;

  // Guest log-in asks for a second factor; the code and the server's token log in.
  EXPECT_FALSE(connector.Authenticate());
  EXPECT_TRUE(connector.isTwoFactorRequired());
  ASSERT_TRUE(connector.do2FALogin("123456"));
  EXPECT_TRUE(connector.isLoggedIn());
  EXPECT_EQ(server.requests("/core/2falogin").at(0).param("token"), token);
  // Starts as true, so the false expected below proves that the call wrote its result.
  bool differs = true;
  ASSERT_TRUE(connector.getAuthenticationInfo(differs));
  EXPECT_FALSE(differs);
  EXPECT_EQ(server.requests("/core/getauthenticationinfo").at(0).header("Cookie"),
            "sid=two-factor; route=a");

  // The secret question, asked twice.
  ASSERT_TRUE(connector.doRemoteLogin("First question?"));
  // One call gives two requests: the connector answers the follow-up question itself, with the
  // same configured answer and the SHA-1 digest of the password.
  const auto remote = server.requests("/core/authenticateprofile");
  ASSERT_EQ(remote.size(), 2u);
  EXPECT_EQ(remote[1].param("secretqn"), "Second question?");
  EXPECT_EQ(remote[1].param("secretans"), "answer e2e");
  EXPECT_EQ(remote[1].param("password"), sha1Hex("pw e2e"));

  // Device access: the code the user obtains is stored and logs in with mode 1.
  ASSERT_TRUE(connector.requestDeviceAccess());
  // The request for device access ends the earlier log-in. The server's text is kept as the last
  // error message even though the call succeeded.
  EXPECT_TRUE(connector.isDeviceAuthRequired());
  EXPECT_FALSE(connector.isLoggedIn());
  EXPECT_EQ(connector.takeLastErrorMessage(), "Authorize in the browser");
  (*map)["devauthcode"] = "DEVICE-CODE-42";  // what the user obtained in the browser
  (*map)["loginmode"] = "1";
  // Takes the place of the result 3 scripted at the start, so this guest log-in succeeds under a
  // new cookie.
  server.reply("/core/loginguest",
               {.body = CommandReply("1", ""), .headers = {{"Set-Cookie", "sid=device"}}});
  ASSERT_TRUE(connector.doGuestLogin());
  const auto guest = server.requests("/core/loginguest");
  // The first entry is the request from Authenticate, so the device log-in is at index 1. It sends
  // the code as dsc and leaves out the password, although one is still configured.
  ASSERT_EQ(guest.size(), 2u);
  EXPECT_EQ(guest[1].param("dsc"), "DEVICE-CODE-42");
  EXPECT_EQ(guest[1].param("password"), "");

  // Remote management with the device session.
  ASSERT_TRUE(connector.registerRMCClient());
  RecordList commands;
  ASSERT_TRUE(connector.processRmcCommands(commands));
  EXPECT_EQ(commands.size(), 3u);
  const auto fetched = server.requests("/core/getrmccommands");
  ASSERT_EQ(fetched.size(), 1u);
  // Just the device cookie is left. Had the log-in kept the older cookies, route=a would still
  // show up here.
  EXPECT_EQ(fetched[0].header("Cookie"), "sid=device");
  EXPECT_EQ(fetched[0].param("remote_client_status_message"), "No Issues Found");
  const auto acked = server.requests("/core/ackrmccommands");
  ASSERT_EQ(acked.size(), 1u);
  // The three ids are joined with '#', which is encoded as %23: 5, 9 and 12 become 5%239%2312.
  EXPECT_EQ(acked[0].body, "command_rids=5%239%2312&remote_client_id=client-7");
  EXPECT_EQ(server.requests("/core/registerclientforrmc").at(0).param("userid"), "alice");

  // Checks the captured lines of all the steps, for the plain, encoded and hashed forms of the
  // password as well as the codes and the token.
  for (const auto& line : log.texts()) {
    for (const std::string& secret :
         std::vector<std::string>{"pw e2e", "pw%20e2e", sha1Hex("pw e2e"), "answer e2e",
                                  "answer%20e2e", "123456", token, "DEVICE-CODE-42"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace Harbex
