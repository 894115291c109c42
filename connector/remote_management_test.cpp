// Remote management against the test server: registration, fetch with the client's status and
// acknowledgement of the fetched commands.
#include <Poco/Environment.h>
#include <gtest/gtest.h>

#include "connector/hx_connector.h"
#include "connector/testing/api_test_server.h"
#include "connector/testing/log_capture.h"
#include "connector/uri_encoding.h"

namespace Harbex {
namespace {

using testing::ApiTestServer;
using testing::CommandReply;
using testing::LogCapture;
using testing::ScriptedReply;

constexpr char kRegisterPath[] = "/core/registerclientforrmc";
constexpr char kFetchPath[] = "/core/getrmccommands";
constexpr char kAckPath[] = "/core/ackrmccommands";

// Each payload is "p" plus the id, so a test can tell from the payload which record it holds. The
// ids go into the XML unescaped.
std::string commandsReply(const std::vector<std::string>& rids) {
  std::string xml = "<commands>";
  for (const auto& rid : rids) {
    xml += "<rmc_command><rid>" + rid + "</rid><remote_command_id>10001</remote_command_id>" +
           "<payload>p" + rid + "</payload></rmc_command>";
  }
  return xml + "</commands>";
}

// Builds a connector whose login state depends only on the "sid" cookie. The space in "cid 1"
// makes the encoding visible, as "cid%201", in the request bodies.
HXConnector connectorFor(const std::string& url, bool loggedIn) {
  auto map = std::make_shared<ConfigMap>(ConfigMap{{"url", url},
                                                   {"profile", "alice"},
                                                   {"RMC_CLIENT_ID", "cid 1"},
                                                   {"RMC_CLIENT_DISP_NAME", "Desk"},
                                                   {"RMC_CLIENT_TYPE", "2"}});
  std::vector<Poco::Net::HTTPCookie> cookies;
  if (loggedIn) cookies.emplace_back("sid", "s1");
  return HXConnector(
      ConnectorConfig{.configMaps = {map}, .clientName = "HxClient", .cookies = cookies});
}

// Covers the ways a registration can end. Only the refusal and the unreadable reply leave an error
// message; surplus records are reported in the log alone, and only the parse failure leaves an
// exception name.
TEST(RegisterRmcClientTest, Replies) {
  const struct {
    std::string name;
    ScriptedReply reply;
    bool result;
    std::string lastError;
    std::string exceptionName;
    std::string logged;
  } kCases[] = {
      {"1", {.body = CommandReply("1", "")}, true, "", "", ""},
      {"refused",
       {.body = CommandReply("0", "not allowed")},
       false,
       "not allowed",
       "",
       "Command failed.  result=0 message: not allowed"},
      {"two records",
       {.body = "<c><command/><command/></c>"},
       false,
       "",
       "",
       "Unexpected XML response for registerrmcclient. More than the expected records "
       "received!"},
      {"not XML",
       {.body = "nope"},
       false,
       "Invalid response, check Server.",
       "Poco::XML::SAXParseException",
       ""},
  };
  for (const auto& c : kCases) {
    // A new server and connector for each case keep request counts and stored errors from carrying
    // over.
    ApiTestServer server;
    server.reply(kRegisterPath, c.reply);
    // Not logged in: the registration is sent all the same.
    HXConnector connector = connectorFor(server.url(), false);
    LogCapture log;
    EXPECT_EQ(connector.registerRMCClient(), c.result) << c.name;
    EXPECT_EQ(connector.takeLastErrorMessage(), c.lastError) << c.name;
    EXPECT_EQ(connector.takeLastExceptionName(), c.exceptionName) << c.name;
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.contains(c.logged, Poco::Message::PRIO_ERROR)) << c.name;
    }
    // The elapsed time is logged by the record callback, which an unreadable reply never reaches,
    // so cases with an exception name are exempt.
    EXPECT_TRUE(log.contains("Harbex::HXConnector::registerRMCClient : Elapsed time = ") ||
                !c.exceptionName.empty())
        << c.name;
    const auto sent = server.requests(kRegisterPath);
    ASSERT_EQ(sent.size(), 1u) << c.name;
    // The logged line is compared with the body the server received, so the log has to show
    // exactly what was sent.
    EXPECT_TRUE(log.contains(server.url() + kRegisterPath + " " + sent[0].body,
                             Poco::Message::PRIO_TRACE))
        << c.name;
    // Fields missing from the configuration are still sent, with empty values. The display name
    // gets the machine's node name in brackets, so that part is computed here instead of being
    // written out.
    EXPECT_EQ(sent[0].body,
              "userid=alice&remote_client_id=cid%201&remote_client_api_level=4"
              "&remote_client_disp_name=" +
                  uriEncode("Desk (" + Poco::Environment::nodeName() + ")") +
                  "&remote_client_app_version=&remote_client_os_type=&remote_client_os_version="
                  "&remote_client_type=2")
        << c.name;
  }
}

TEST(RmcCommandsTest, FetchSendsStatusAndAckJoinsIds) {
  ApiTestServer server;
  server.reply(kFetchPath, {.body = commandsReply({"5", "9", "12"})});
  server.reply(kAckPath, {.body = CommandReply("1", "")});
  HXConnector connector = connectorFor(server.url(), true);
  // The list starts with a dummy record; three records afterwards, not four, show that the fetch
  // replaces the content.
  RecordList commands{std::make_shared<Record>()};
  EXPECT_TRUE(connector.processRmcCommands(commands));
  ASSERT_EQ(commands.size(), 3u);
  // The last payload belongs to the last id, so the records keep the order of the reply.
  EXPECT_EQ((*commands[2])["payload"], "p12");
  auto fetched = server.requests(kFetchPath);
  ASSERT_EQ(fetched.size(), 1u);
  // No status set: the default is sent.
  EXPECT_EQ(fetched[0].body,
            "remote_client_id=cid%201&remote_client_status=0"
            "&remote_client_status_message=No%20Issues%20Found");
  // The cookie given to the connector is what identifies the session to the server.
  EXPECT_EQ(fetched[0].header("Cookie"), "sid=s1");
  const auto acked = server.requests(kAckPath);
  ASSERT_EQ(acked.size(), 1u);
  // The separator "#" travels as %23 in the raw body, so 5, 9 and 12 appear as 5%239%2312. param()
  // further down returns the decoded form.
  EXPECT_EQ(acked[0].body, "command_rids=5%239%2312&remote_client_id=cid%201");
  // A record without a rid gives an empty piece.
  commands.push_back(std::make_shared<Record>());
  EXPECT_TRUE(connector.ackRmcCommands(commands));
  EXPECT_EQ(server.requests(kAckPath).back().param("command_rids"), "5#9#12#");
}

// Runs fetch and acknowledgement together and checks, for each outcome, the result, the list, the
// number of acknowledgements and the error log.
TEST(RmcCommandsTest, ProcessAcknowledgesOnlyAfterAFetch) {
  const struct {
    std::string name;
    bool loggedIn;
    ScriptedReply fetch;
    ScriptedReply ack;
    bool result;
    std::size_t commands;  // the list afterwards (1: left as it was)
    int acks;
    std::string ackBody;
    std::string logged;
  } kCases[] = {
      {"no commands",
       true,
       {.body = "<commands/>"},
       {.body = CommandReply("1", "")},
       true,
       0,
       1,
       "command_rids=&remote_client_id=cid%201",
       ""},
      {"fetch not XML",
       true,
       {.body = "oops"},
       {.body = CommandReply("1", "")},
       false,
       1,
       0,
       "",
       "Harbex::HXConnector::getRmcCommands : Caught Exception "},
      {"not logged in",
       false,
       {.body = "<commands/>"},
       {.body = CommandReply("1", "")},
       false,
       1,
       0,
       "",
       "Harbex::HXConnector::getRmcCommands : Not authenticated. Cannot get rmc status"},
      {"ack refused",
       true,
       {.body = commandsReply({"7"})},
       {.body = CommandReply("0", "gone")},
       false,
       1,
       1,
       "command_rids=7&remote_client_id=cid%201",
       "Harbex::HXConnector::ackRmcCommands: Rmc Command ack failed.  result=0 message: gone"},
      {"ack two records",
       true,
       {.body = commandsReply({"7"})},
       {.body = "<c><command/><command/></c>"},
       false,
       1,
       1,
       "command_rids=7&remote_client_id=cid%201",
       "Unexpected XML response. More than the expected records received!"},
  };
  for (const auto& c : kCases) {
    ApiTestServer server;
    // Both replies are scripted in every case, so a count of zero acknowledgements is the client's
    // decision and not the effect of a missing reply.
    server.reply(kFetchPath, c.fetch);
    server.reply(kAckPath, c.ack);
    HXConnector connector = connectorFor(server.url(), c.loggedIn);
    LogCapture log;
    // The dummy record separates an untouched list, size 1, from one emptied by a reply without
    // commands, size 0. In the two cases where the acknowledgement fails, the single record is the
    // fetched one with id 7.
    RecordList commands{std::make_shared<Record>()};
    EXPECT_EQ(connector.processRmcCommands(commands), c.result) << c.name;
    EXPECT_EQ(commands.size(), c.commands) << c.name;
    const auto acked = server.requests(kAckPath);
    // This has to be an ASSERT, because the body check below reads the first element.
    ASSERT_EQ(static_cast<int>(acked.size()), c.acks) << c.name;
    if (c.acks == 1) {
      EXPECT_EQ(acked[0].body, c.ackBody) << c.name;
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.contains(c.logged, Poco::Message::PRIO_ERROR)) << c.name;
    }
    // A missing login is noticed before anything is sent, so not even the fetch reaches the
    // server. A reply that is not XML still counts as one request, and it is not repeated.
    EXPECT_EQ(server.requests(kFetchPath).size(), c.loggedIn ? 1u : 0u) << c.name;
  }
  // Not logged in: the acknowledgement is refused without a request too.
  ApiTestServer server;
  HXConnector connector = connectorFor(server.url(), false);
  LogCapture log;
  // Calls the acknowledgement directly, since processRmcCommands would already stop at the fetch.
  // No reply is scripted because no request may arrive.
  EXPECT_FALSE(connector.ackRmcCommands({}));
  EXPECT_TRUE(log.contains(
      "Harbex::HXConnector::ackRmcCommands : Not authenticated. Cannot get rmc status"));
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace Harbex
