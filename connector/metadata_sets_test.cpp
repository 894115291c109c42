// The metadata-set members against the test server: requests as recorded, the listing and
// command replies, the out-message and the elapsed-time line.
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

// Builds a listing reply with one meta record and count records: a count of 2 gives n = 2 and ids
// 1 and 2, while 0 leaves the meta record alone.
std::string sets(const std::string& tag, int count) {
  std::string xml = "<r><meta><n>" + std::to_string(count) + "</n></meta>";
  for (int i = 1; i <= count; ++i)
    xml += "<" + tag + "><id>" + std::to_string(i) + "</id></" + tag + ">";
  return xml + "</r>";
}

// One row for each metadata call, so that a single test can drive them all. The call wrapper gives
// listings and commands the same signature; command rows ignore the two lists. refusalResult is
// what a refused command returns, and it also tells whether the exception message names the path,
// as the save differs from the others in both.
struct Member {
  const char* name;
  const char* path;
  const char* tag;  // the listing members' tag; empty for the command members
  std::function<bool(HXConnector&, RecordList&, RecordList&, std::string&)> call;
  const char* body;
  const char* refusedOut;
  bool refusalResult = true;
};

// The paths and values contain a space, & and = so that the expected bodies show the encoding.
const std::vector<Member>& members() {
  static const std::vector<Member> table = {
      {"getAvailableMetadataSets", "/core/getavailablemetadatasets", "metadataset",
       [](HXConnector& c, RecordList& m, RecordList& r, std::string& s) {
         return c.getAvailableMetadataSets("/a b", m, r, s);
       },
       "fullpath=%2Fa%20b", "Failed: No Authentication to get metadata sets"},
      {"getAssociatedMetadataSets", "/core/getmetadatavalues", "metadatasetvalue",
       [](HXConnector& c, RecordList& m, RecordList& r, std::string& s) {
         return c.getAssociatedMetadataSets("/a b", m, r, s);
       },
       "fullpath=%2Fa%20b", "Failed: No Authentication to get associated metadata sets"},
      {"getMetadatasetsForSearch", "/core/getmetadatasetsforsearch", "metadataset",
       [](HXConnector& c, RecordList& m, RecordList& r, std::string& s) {
         return c.getMetadatasetsForSearch("/a b", m, r, s);
       },
       "fullpath=%2Fa%20b", "Failed: No Authentication to get associated metadata sets for search"},
      {"addMetaDatasetToFileObject", "/core/addsettofileobject", "",
       [](HXConnector& c, RecordList&, RecordList&, std::string& s) {
         return c.addMetaDatasetToFileObject("/a b", "7&", s);
       },
       "fullpath=%2Fa%20b&setid=7%26", "Failed: No Authentication to add metadata set"},
      {"removeMetaDatasetFromFileObject", "/core/removesetfromfileobject", "",
       [](HXConnector& c, RecordList&, RecordList&, std::string& s) {
         return c.removeMetaDatasetFromFileObject("/a b", "7&", s);
       },
       "fullpath=%2Fa%20b&setid=7%26", "Failed: No Authentication to remove metadata set"},
      {"saveMetaDataAttributeValues", "/core/saveattributevalues", "",
       [](HXConnector& c, RecordList&, RecordList&, std::string& s) {
         // The keys are given as z, then "a b", but the body has "a b" first because the map sorts
         // them.
         return c.saveMetaDataAttributeValues("/a b", "7", 5, {{"z", "1"}, {"a b", "x&y=z"}}, s);
       },
       "fullpath=%2Fa%20b&setid=7&a%20b=x%26y%3Dz&z=1&attributes_total=5",
       "Failed: No Authentication to save metadata set", false},
  };
  return table;
}

// Runs every row through success, refusal or a second listing, an unreadable reply, and the two
// not-logged-in cases. Each row gets its own server, so request counts and replies don't mix.
TEST(MetadataSetsTest, EachMemberAgainstTheServer) {
  for (const Member& m : members()) {
    SCOPED_TRACE(m.name);
    const bool listing = !std::string(m.tag).empty();
    ApiTestServer server;
    // The replies are served in order and must match the sequence of calls below.
    if (listing) {
      server.replies(m.path,
                     {{.body = sets(m.tag, 0)}, {.body = sets(m.tag, 2)}, {.body = "not xml"}});
    } else {
      server.replies(m.path, {{.body = CommandReply("1", "")},
                              {.body = CommandReply("0", "refused")},
                              {.body = "<c/>"},
                              {.body = "not xml"}});
    }
    HXConnector c = testing::LoggedInConnector(server.url());
    LogCapture log;
    RecordList metas, records;
    std::string message = "kept";
    EXPECT_TRUE(m.call(c, metas, records, message));
    EXPECT_EQ(message, "kept");
    if (listing) {
      EXPECT_TRUE(records.empty());
      EXPECT_TRUE(m.call(c, metas, records, message));
      // The second listing replaces the lists from the first, so there is one meta record and not
      // two.
      EXPECT_EQ(records.size(), 2u);
      EXPECT_EQ(metas.size(), 1u);
    } else {
      EXPECT_EQ(m.call(c, metas, records, message), m.refusalResult);
      EXPECT_EQ(message, "refused");
      // Put back after the refusal, since the next call is expected to leave the message alone and
      // "refused" would hide that.
      message = "kept";
      EXPECT_TRUE(m.call(c, metas, records, message));  // no command record
      EXPECT_EQ(message, "kept");
    }
    // The last reply is not XML, so the parser's exception is what fails this call.
    EXPECT_FALSE(m.call(c, metas, records, message));
    // The exception's text follows; only the save names no path.
    EXPECT_EQ(message.find("/a b") != std::string::npos, m.refusalResult) << message;
    EXPECT_TRUE(
        log.contains(std::string("Harbex::HXConnector::") + m.name, Poco::Message::PRIO_ERROR));
    // Equals the number of replies queued above: three for a listing, four for a command. Every
    // one is timed, whether it succeeded or not.
    const int calls = listing ? 3 : 4;
    int timedLines = 0;
    for (const auto& line : log.lines()) {
      if (line.text.rfind(
              std::string("Harbex::HXConnector::") + m.name + " : [/a b] :  Elapsed time = ", 0) ==
          0) {
        ++timedLines;
      }
    }
    EXPECT_EQ(timedLines, calls);
    // Each call of a row sends the same arguments, so one expected body fits all its requests.
    for (const auto& r : server.requests()) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.body, m.body);
    }

    HXConnector out(ConnectorConfig{
        .configMaps = {std::make_shared<ConfigMap>(ConfigMap{{"url", server.url()}})}});
    // A new capture is needed because the first one already holds elapsed-time lines.
    LogCapture refusedLog;
    EXPECT_FALSE(m.call(out, metas, records, message));
    EXPECT_EQ(message, m.refusedOut);
    EXPECT_FALSE(refusedLog.contains("Elapsed time"));
    // After reset the connector is refused as well, and the request count shows that neither
    // refused call was sent.
    c.reset();
    EXPECT_FALSE(m.call(c, metas, records, message));
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(calls));
  }
}

}  // namespace
}  // namespace Harbex
