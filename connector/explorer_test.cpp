// The explorer members against the test server: what each sends and how it reads the reply.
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

HXConnector loggedIn(const std::string& url) { return testing::LoggedInConnector(url); }

// One row describes a single call together with everything the server and the log should show for
// it. The path doubles as the key under which replies are registered and as the expected request
// target, and the body is compared byte for byte, so "/a b" has to arrive as %2Fa%20b.
struct Member {
  const char* name;
  const char* path;
  std::function<bool(HXConnector&)> call;
  const char* body;
  const char* version;
  const char* failureLine;  // the failing record's line, for reply (0, "no")
  Poco::Message::Priority failurePriority;
  // False means that a refusal by the server is only logged and the last error stays empty; true
  // means that the reply's message can be fetched afterwards.
  bool storesMessage;
};

// The table is built on the first call and then shared by reference, so a new row is picked up by
// both the reply test and the logged-out test.
const std::vector<Member>& members() {
  static const std::vector<Member> table = {
      {"deleteRemoteFile", "/app/explorer/deletefile",
       [](HXConnector& c) { return c.deleteRemoteFile("/a b", "x&y=z"); },
       "path=%2Fa%20b&name=x%26y%3Dz", "HTTP/1.1",
       "Harbex::HXConnector::deleteRemoteFile: Delete failed.  result=0 message: no",
       Poco::Message::PRIO_ERROR, true},
      {"renameRemoteFile", "/app/explorer/renamefile",
       [](HXConnector& c) { return c.renameRemoteFile("/d", "a", "b c"); },
       "path=%2Fd&name=a&newname=b%20c", "HTTP/1.0", "Rename Item failed.  result=0 message: no",
       Poco::Message::PRIO_TRACE, false},
      {"renameOrMoveRemoteFile", "/app/explorer/renameormove",
       [](HXConnector& c) { return c.renameOrMoveRemoteFile("/a/f", "/b/f", false); },
       "fromname=%2Fa%2Ff&toname=%2Fb%2Ff", "HTTP/1.1",
       "Harbex::HXConnector::renameOrMoveRemoteFile: Rename or Move failed.  result=0 message: no",
       Poco::Message::PRIO_ERROR, true},
      {"renameOrMoveRemoteFile overwrite", "/app/explorer/renameormove",
       [](HXConnector& c) { return c.renameOrMoveRemoteFile("f", "g", true); },
       "fromname=f&toname=g&overwrite=1", "HTTP/1.1",
       "Harbex::HXConnector::renameOrMoveRemoteFile: Rename or Move failed.  result=0 message: no",
       Poco::Message::PRIO_ERROR, true},
      {"copyRemoteFile", "/app/explorer/copyfile",
       [](HXConnector& c) { return c.copyRemoteFile("/d", "f", "/e"); },
       "path=%2Fd&name=f&copyto=%2Fe", "HTTP/1.1",
       "Harbex::HXConnector::copyRemoteFile: Copy failed.  result=0 message: no",
       Poco::Message::PRIO_TRACE, true},
      {"createRemoteFolder", "/app/explorer/createfolder",
       [](HXConnector& c) { return c.createRemoteFolder("n&m", "/p", "2026-01-02 10:00:00&x"); },
       "path=%2Fp&name=n%26m&date=2026-01-02 10:00:00&x", "HTTP/1.1",
       "Harbex::HXConnector::createRemoteFolder: Folder create failed.  result=0 message: no",
       Poco::Message::PRIO_INFORMATION, true},
      {"remoteFileExists", "/app/explorer/fileexists",
       [](HXConnector& c) { return c.remoteFileExists("/a/b"); }, "file=%2Fa%2Fb", "HTTP/1.1",
       "Harbex::HXConnector::remoteFileExists: Remote Path Doesn't Exist. /a/b result=0 "
       "message: no",
       Poco::Message::PRIO_ERROR, true},
  };
  return table;
}

// Both records report success, so a member that looked only at the first one would return true.
// The expected false shows that the number of records is checked before the result.
const std::string kTwoRecords =
    "<commands><command><result>1</result><message>1</message></command>"
    "<command><result>1</result><message>1</message></command></commands>";

// The six queued replies are used up in order, one for each call, so the calls below must keep the
// order of the list: success, refusal, no record, two records, unparsable text, status 500.
TEST(ExplorerTest, EachMemberSendsItsFormAndReadsOneCommandRecord) {
  for (const Member& m : members()) {
    SCOPED_TRACE(m.name);
    ApiTestServer server;
    server.replies(m.path, {{.body = CommandReply("1", "1")},
                            {.body = CommandReply("0", "no")},
                            {.body = "<commands></commands>"},
                            {.body = kTwoRecords},
                            {.body = "not xml"},
                            {.status = 500, .body = CommandReply("1", "1")}});
    HXConnector c = loggedIn(server.url());
    LogCapture log;
    // An old message is planted first; without it the empty message after the successful call
    // would not show that the member clears it.
    c.setLastErrorMessage("old");
    EXPECT_TRUE(m.call(c));
    EXPECT_EQ(c.takeLastErrorMessage(), "");

    EXPECT_FALSE(m.call(c));
    // The second reply is result 0 with message "no". renameRemoteFile is the row that expects an
    // empty string here.
    EXPECT_EQ(c.takeLastErrorMessage(), m.storesMessage ? "no" : "");
    EXPECT_TRUE(log.contains(m.failureLine, m.failurePriority));

    // Replies three and four hold zero and two records. Both count as a wrong number of records
    // and log the same sentence, which is why the count below is 2 although one of the replies was
    // empty.
    for (int i = 0; i < 2; ++i) {
      EXPECT_FALSE(m.call(c));
      EXPECT_EQ(c.takeLastErrorMessage(), "");
    }
    EXPECT_EQ(log.count("Unexpected XML response. More than the expected records received!"), 2);

    // The message is planted again because the earlier calls left it empty, and the exception path
    // has to clear it too.
    c.setLastErrorMessage("old");
    EXPECT_FALSE(m.call(c));  // not XML: the exception path, nothing stored
    EXPECT_EQ(c.takeLastErrorMessage(), "");
    EXPECT_TRUE(m.call(c));  // the status alone decides nothing

    // Six calls must give exactly six requests: a failed call is neither retried nor skipped.
    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), 6u);
    for (const auto& r : sent) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.target, m.path);
      EXPECT_EQ(r.version, m.version);
      EXPECT_EQ(r.body, m.body);
      EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
      EXPECT_EQ(r.header("Cookie"), "sid=s1");
      EXPECT_EQ(r.header("User-Agent"), "HxTest");
    }
  }
}

// The server would answer success to each path, so a false result together with an empty request
// list proves that the refusal happens before anything is sent.
TEST(ExplorerTest, RefusedWhenLoggedOutOrReset) {
  for (const Member& m : members()) {
    SCOPED_TRACE(m.name);
    ApiTestServer server;
    server.reply(m.path, {.body = CommandReply("1", "1")});
    // The URL is configured but no cookie is given, so what is missing is the log-in and not the
    // address.
    HXConnector out(ConnectorConfig{
        .configMaps = {std::make_shared<ConfigMap>(ConfigMap{{"url", server.url()}})}});
    out.setLastErrorMessage("old");
    LogCapture log;
    EXPECT_FALSE(m.call(out));
    EXPECT_EQ(out.takeLastErrorMessage(), "");
    // Only the beginning that the refusal texts share is checked, because the rest differs from
    // member to member.
    EXPECT_TRUE(log.contains("Not authenticated. Cannot ", Poco::Message::PRIO_ERROR));
    HXConnector c = loggedIn(server.url());
    c.reset();
    EXPECT_FALSE(m.call(c));
    // Both connectors used the same server, so this one check covers the logged-out and the reset
    // case.
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST(ExplorerTest, ParticularReplies) {
  ApiTestServer server;
  // The result is 1 but the message is 0, and the file counts as missing. With message 1, as in
  // the first reply of the table test, the same member returns true.
  server.replies("/app/explorer/fileexists", {{.body = CommandReply("1", "0")}});
  // The same code stands at the start of the first message and in the middle of the second. The
  // first is logged as an error and the second as information, so the position of the code decides
  // the priority.
  server.replies("/app/explorer/createfolder", {{.body = CommandReply("0", "QRZT-01449 exists")},
                                                {.body = CommandReply("0", "see QRZT-01449")}});
  server.reply("/app/explorer/renamefile", {.body = "not xml"});
  HXConnector c = loggedIn(server.url());
  LogCapture log;
  // Existence is told by the message, whatever the result.
  EXPECT_FALSE(c.remoteFileExists("/x"));
  EXPECT_EQ(c.takeLastErrorMessage(), "0");

  EXPECT_FALSE(c.createRemoteFolder("n", "/p", "d"));
  EXPECT_TRUE(log.contains("message: QRZT-01449 exists", Poco::Message::PRIO_ERROR));
  EXPECT_FALSE(c.createRemoteFolder("n", "/p", "d"));
  EXPECT_TRUE(log.contains("message: see QRZT-01449", Poco::Message::PRIO_INFORMATION));
  // The second line must be absent at error level as well, otherwise a member that logged it at
  // both levels would pass.
  EXPECT_FALSE(log.contains("message: see QRZT-01449", Poco::Message::PRIO_ERROR));

  // renameRemoteFile: the configured URL on the trace line, its exception without a prefix.
  EXPECT_FALSE(c.renameRemoteFile("/d", "a", "b"));
  // The address and the form must each appear exactly once in the log.
  EXPECT_EQ(log.count(server.url() + "/app/explorer/renamefile"), 1);
  EXPECT_EQ(log.count("path=%2Fd&name=a&newname=b"), 1);
  EXPECT_FALSE(log.contains("renameRemoteFile : Caught Exception"));
}

}  // namespace
}  // namespace Harbex
