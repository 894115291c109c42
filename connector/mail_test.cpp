// sendEmail and createProfileOnInvite against the test server.
#include <gtest/gtest.h>

#include "connector/hx_connector.h"
#include "connector/member_test_util.h"
#include "connector/testing/api_test_server.h"
#include "connector/testing/log_capture.h"

namespace Harbex {
namespace {

using testing::ApiTestServer;
using testing::LogCapture;

// Counts lines that begin with the member's elapsed-time text; rfind with position 0 tests the
// start only, so the varying seconds don't matter.
int elapsedLines(const LogCapture& log, const std::string& member) {
  int n = 0;
  for (const auto& line : log.lines()) {
    if (line.text.rfind("Harbex::HXConnector::" + member + " :  Elapsed time = ", 0) == 0) ++n;
  }
  return n;
}

TEST(MailTest, SendEmail) {
  ApiTestServer server;
  // The replies are used up in order, one for each send below, so moving a send changes which
  // reply it meets.
  server.replies(
      "/core/sendemail",
      {{.body = "<r><emailstatus><status>1</status></emailstatus></r>"},
       {.body = "<r><emailstatus><status>0</status><reason>bad</reason></emailstatus></r>"},
       {.body = "<r/>"},
       {.body = "not xml"}});
  HXConnector c = testing::LoggedInConnector(server.url());
  LogCapture log;
  auto send = [&](std::string& out) {
    return c.sendEmail("me", "you@x", "a&b=c+d e", "s", "u", "1", "r", out);
  };
  std::string out = "kept";
  EXPECT_TRUE(send(out));
  EXPECT_EQ(out, "kept");
  EXPECT_TRUE(
      log.contains("Email sent to new user you@x successfully!", Poco::Message::PRIO_TRACE));
  // A successful send is not timed. The three failures that follow (refused, no record, unreadable
  // XML) each add a line, which gives the 3 checked later.
  EXPECT_EQ(elapsedLines(log, "sendEmail"), 0);
  EXPECT_FALSE(send(out));
  EXPECT_EQ(out, "bad");
  // Reset so that the next check can tell an untouched message from the "bad" left by the refusal.
  out = "kept";
  EXPECT_FALSE(send(out));
  EXPECT_EQ(out, "kept");
  EXPECT_FALSE(send(out));
  EXPECT_EQ(out.rfind("Failed to send email to new user : you@x", 0), 0u);
  EXPECT_EQ(elapsedLines(log, "sendEmail"), 3);
  for (const auto& r : server.requests()) {
    // Fields go out in form order with their values percent-encoded: the space becomes %20 and the
    // plus sign %2B, so neither can be mistaken for the other.
    EXPECT_EQ(r.body,
              "from=me&toemailid=you%40x&message=a%26b%3Dc%2Bd%20e&subject=s&userid=u&"
              "publicshare=1&replyto=r");
    EXPECT_EQ(r.version, "HTTP/1.1");
  }
  // Has a URL but no cookies, so it is not logged in.
  HXConnector out2(ConnectorConfig{
      .configMaps = {std::make_shared<ConfigMap>(ConfigMap{{"url", server.url()}})}});
  EXPECT_FALSE(out2.sendEmail("", "", "", "", "", "", "", out));
  EXPECT_EQ(out, "Failed: No Authentication to send email");
  c.reset();
  EXPECT_FALSE(send(out));
  // Still the four sends made while logged in: neither refused call reached the server.
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST(MailTest, CreateProfileOnInviteCountsAnyReply) {
  ApiTestServer server;
  server.replies("/core/createprofileoninvite",
                 {{.status = 500, .body = "oops"}, {.body = "<r/>"}});
  HXConnector c = testing::LoggedInConnector(server.url());
  LogCapture log;
  std::string out = "kept";
  // The first reply is a 500 with a body that isn't XML, the second an empty document; both count
  // as success.
  EXPECT_TRUE(c.createProfileOnInvite("a b@x", out, "7&"));
  EXPECT_TRUE(c.createProfileOnInvite("a b@x", out, "7&"));
  EXPECT_EQ(out, "kept");
  for (const auto& r : server.requests()) EXPECT_EQ(r.body, "email=a%20b%40x&shareid=7%26");
  EXPECT_EQ(elapsedLines(log, "createProfileOnInvite"), 0);

  // Nothing is expected to listen on port 1, so the connection fails and the exception path runs.
  HXConnector dead = testing::LoggedInConnector("http://127.0.0.1:1");
  EXPECT_FALSE(dead.createProfileOnInvite("a@x", out, "7"));
  EXPECT_EQ(out.rfind("Failed to create profile on invite : a@x", 0), 0u);
  EXPECT_EQ(elapsedLines(log, "createProfileOnInvite"), 1);
  HXConnector out2(ConnectorConfig{
      .configMaps = {std::make_shared<ConfigMap>(ConfigMap{{"url", server.url()}})}});
  EXPECT_FALSE(out2.createProfileOnInvite("a@x", out, "7"));
  EXPECT_EQ(out, "Failed: No Authentication to send request for creating user profile");
  c.reset();
  EXPECT_FALSE(c.createProfileOnInvite("a@x", out, "7"));
  // Only the two answered calls were received; the dead connector never got to this server.
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace Harbex
