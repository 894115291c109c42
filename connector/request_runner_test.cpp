// The request runner's POST path and hooks, driven directly (the members of this library that
// post come later and keep only their own texts).
#include <Poco/Environment.h>
#include <Poco/Net/HTTPClientSession.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector/hx_connector.h"
#include "connector/testing/api_test_server.h"
#include "connector/testing/log_capture.h"

namespace Harbex {

class HXConnectorTestPeer {
 public:
  using Spec = HXConnector::RequestSpec;
  static bool run(HXConnector& c, const Spec& spec) { return c.runRequest(spec); }
};

namespace {

using testing::ApiTestServer;
using testing::LogCapture;
using Spec = HXConnectorTestPeer::Spec;

HXConnector loggedIn(const std::string& url) {
  auto map = std::make_shared<ConfigMap>(ConfigMap{{"url", url}});
  return HXConnector(ConnectorConfig{.configMaps = {map},
                                     .clientName = "HxWatchdog",
                                     .cookies = {Poco::Net::HTTPCookie("sid", "s1")}});
}

TEST(RequestRunnerTest, PostsAnEncodedFormAndReadsTheCommandRecord) {
  ApiTestServer server;
  server.replies("/core/deletefile", {{.body = testing::CommandReply("1", "")},
                                      {.body = testing::CommandReply("0", "denied")}});
  HXConnector c = loggedIn(server.url());
  std::string message;
  Spec spec;
  spec.member = "deleteFile";
  spec.method = Poco::Net::HTTPRequest::HTTP_POST;
  spec.path = "/core/deletefile";
  spec.form = {{"path", "a b/c"}, {"name", "x-y_z.~"}, {"t", "\xC3\xA9"}};
  spec.recordTag = "command";
  spec.outMessage = &message;
  spec.onRecords = [&](const HXXmlHandler& h) {
    return commandRecordResult(h, "Harbex::HXConnector::deleteFile", " : Delete failed. ",
                               "deleted", "", message);
  };
  LogCapture log;
  EXPECT_TRUE(HXConnectorTestPeer::run(c, spec));
  EXPECT_FALSE(HXConnectorTestPeer::run(c, spec));
  EXPECT_EQ(message, "denied");

  auto sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, "path=a%20b%2Fc&name=x-y_z.~&t=%C3%A9");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent[0].header("Content-Length"), std::to_string(sent[0].body.size()));
  // The test server hands header values over with their percent-escapes decoded.
  EXPECT_EQ(sent[0].header("Device-Info"), "HxWatchdog(" + Poco::Environment::nodeName() + ")\n");
  EXPECT_EQ(sent[0].header("Cookie"), "sid=s1");
  EXPECT_EQ(log.count(server.url() + "/core/deletefile path=a%20b%2Fc&name=x-y_z.~&t=%C3%A9"), 2);
  EXPECT_TRUE(log.contains("deleted", Poco::Message::PRIO_TRACE));
  EXPECT_TRUE(
      log.contains("Harbex::HXConnector::deleteFile : Delete failed.  result=0 message: denied",
                   Poco::Message::PRIO_ERROR));
}

TEST(RequestRunnerTest, SecretBodiesAreNotLoggedAndLoggedOutSendsNothing) {
  ApiTestServer server;
  server.reply("/core/login", {.body = testing::CommandReply("1", "")});
  HXConnector c = loggedIn(server.url());
  Spec spec;
  spec.member = "doLogin";
  spec.method = Poco::Net::HTTPRequest::HTTP_POST;
  spec.path = "/core/login";
  spec.form = {{"password", "hunter2"}};
  spec.bodyLog = "";
  spec.requireLogin = false;
  LogCapture log;
  EXPECT_TRUE(HXConnectorTestPeer::run(c, spec));
  EXPECT_FALSE(log.contains("hunter2"));

  c.reset();
  HXConnector out(ConnectorConfig{
      .configMaps = {std::make_shared<ConfigMap>(ConfigMap{{"url", server.url()}})}});
  std::string message;
  spec.requireLogin = true;
  spec.notAuthenticatedLog = "Not authenticated. Cannot log in";
  spec.notAuthenticatedOut = "Failed: No Authentication to log in";
  spec.outMessage = &message;
  EXPECT_FALSE(HXConnectorTestPeer::run(out, spec));
  EXPECT_EQ(message, "Failed: No Authentication to log in");
  EXPECT_TRUE(log.contains("Not authenticated. Cannot log in", Poco::Message::PRIO_ERROR));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(RequestRunnerTest, ClearsTheLastErrorAndReportsCaughtExceptions) {
  ApiTestServer server;
  server.reply("/core/x", {.body = "not xml"});
  HXConnector c = loggedIn(server.url());
  c.setLastErrorMessage("old");
  std::string message;
  Spec spec;
  spec.member = "x";
  spec.path = "/core/x";
  spec.clearLastError = true;
  spec.outMessage = &message;
  spec.timed = true;
  LogCapture log;
  EXPECT_FALSE(HXConnectorTestPeer::run(c, spec));
  EXPECT_EQ(c.takeLastErrorMessage(), "");
  EXPECT_THAT(message, ::testing::StartsWith("Failed: "));
  EXPECT_TRUE(log.contains("Harbex::HXConnector::x : Caught Exception "));
  EXPECT_TRUE(log.contains("Harbex::HXConnector::x : Elapsed time = "));
}

TEST(ApiTestServerTest, SequencesHandlersAndHeaders) {
  ApiTestServer server;
  server.replies("/seq", {{.status = 200, .body = "one", .headers = {{"Set-Cookie", "a=1"}}},
                          {.status = 503, .body = "two"}});
  server.handle("/echo", [](const testing::RecordedRequest& r) {
    return testing::ScriptedReply{.body = r.param("q") + "|" + r.body};
  });
  auto get = [&](const std::string& target, const std::string& body = "") {
    Poco::Net::HTTPClientSession s("127.0.0.1", static_cast<Poco::UInt16>(server.port()));
    Poco::Net::HTTPRequest req(body.empty() ? "GET" : "POST", target, "HTTP/1.1");
    req.setContentLength(static_cast<std::streamsize>(body.size()));
    s.sendRequest(req) << body;
    Poco::Net::HTTPResponse res;
    std::istream& in = s.receiveResponse(res);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::make_pair(res, text);
  };
  auto [r1, b1] = get("/seq");
  EXPECT_EQ(b1, "one");
  EXPECT_EQ(r1.get("Set-Cookie"), "a=1");
  EXPECT_EQ(get("/seq").second, "two");
  EXPECT_EQ(get("/seq").first.getStatus(), 503);  // the last one repeats
  EXPECT_EQ(get("/echo?q=7", "raw\x01bytes").second, "7|raw\x01bytes");
  EXPECT_EQ(get("/nothing").first.getStatus(), 404);
  auto posted = server.requests("/echo");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].body, "raw\x01bytes");
  EXPECT_EQ(posted[0].target, "/echo?q=7");
}

}  // namespace
}  // namespace Harbex
