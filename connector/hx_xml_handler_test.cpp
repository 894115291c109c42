/*
 * Feeds short XML strings through parseReply and checks what HXXmlHandler collected, then covers
 * two users of those records: NelvorXmlParser on a broken reply and commandRecordResult on command
 * replies. The handler and command cases get their filled handler from parsed(), while the parser
 * case reads its own stream because the fault must be met inside parseNelvorXML. Where log lines
 * are checked, the LogCapture is created before the call that writes them.
 */
#include "connector/hx_xml_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "connector/hx_connector.h"
#include "connector/nelvor_xml_parser.h"
#include "connector/testing/api_test_server.h"
#include "connector/testing/log_capture.h"

namespace Harbex {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Each call uses a fresh handler, so no records carry over between cases. A parse exception is not
// caught here and fails the calling test.
HXXmlHandler parsed(const std::string& tag, const std::string& xml) {
  HXXmlHandler handler(tag);
  std::istringstream in(xml);
  parseReply(in, handler);
  return handler;
}

TEST(HXXmlHandlerTest, RecordChildrenBecomeEntries) {
  auto h = parsed("status",
                  "<commands><OS>outside</OS><status><a>1</a><b>2</b><a>3</a></status>"
                  "<status><OS><![CDATA[NELVOR_CLOUD]]></OS></status></commands>");
  auto records = h.getRecordList();
  ASSERT_EQ(records.size(), 2u);
  // A later child of the same name replaces the earlier one; "OS" outside a record is ignored.
  EXPECT_THAT(*records[0], ElementsAre(Pair("a", "3"), Pair("b", "2")));
  EXPECT_THAT(*records[1], ElementsAre(Pair("OS", "NELVOR_CLOUD")));
  EXPECT_TRUE(h.getMetaList().empty());
}

// At </size> the entry is "5"; the text is not cleared there, so at </info> the same entry becomes
// "5tail".
TEST(HXXmlHandlerTest, NestedChildrenAndMeta) {
  auto h = parsed("file",
                  "<r><meta><total>2</total></meta>"
                  "<file><name>x</name><info><size>5</size>tail</info></file></r>");
  auto records = h.getRecordList();
  ASSERT_EQ(records.size(), 1u);
  // The child with children gets no entry of its own; its last-started child's entry is set
  // again at its end to the text gathered since that child started.
  EXPECT_THAT(*records[0], ElementsAre(Pair("name", "x"), Pair("size", "5tail")));
  auto meta = h.getMetaList();
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_THAT(*meta[0], ElementsAre(Pair("total", "2")));
}

// A meta element matches both rules here; it must land in one list only, not in both.
TEST(HXXmlHandlerTest, RecordTagMetaFillsTheRecordList) {
  auto h = parsed("meta", "<r><meta><k>v</k></meta></r>");
  EXPECT_EQ(h.getRecordList().size(), 1u);
  EXPECT_TRUE(h.getMetaList().empty());
}

// The prefix is absent from the record tag and from the entry key alike.
TEST(HXXmlHandlerTest, NamespacedElementsMatchByLocalName) {
  auto h = parsed("status",
                  "<x:commands xmlns:x=\"urn:a\"><x:status><x:OS>W</x:OS></x:status>"
                  "</x:commands>");
  ASSERT_EQ(h.getRecordList().size(), 1u);
  EXPECT_EQ(h.getRecordList()[0]->at("OS"), "W");
}

// Within a record the lines follow the map's key order, so a comes before b whatever the reply's
// order.
TEST(HXXmlHandlerTest, DumpDataWritesMetaThenRecords) {
  testing::LogCapture log;
  auto h = parsed("f", "<r><meta><m>1</m></meta><f><a>x</a><b>y</b></f></r>");
  h.dumpData();
  EXPECT_THAT(log.texts(), ElementsAre(" === META DATA  ===", "m : 1", " === RECORD DATA  ===",
                                       "a : x", "b : y", " ********************************** "));
  for (const auto& line : log.lines()) EXPECT_EQ(line.priority, Poco::Message::PRIO_DEBUG);
}

// The third p is open when the mismatched end tag stops the parse. It is not among the two
// results, so a record counts only once its own end is reached.
TEST(NelvorXmlParserTest, KeepsTheRecordsBeforeAFault) {
  testing::LogCapture log;
  std::istringstream in("<r><p><n>1</n></p><p><n>2</n></p><p><n>3</oops>");
  auto records = NelvorXmlParser().parseNelvorXML("p", in);
  EXPECT_EQ(records.size(), 2u);
  EXPECT_TRUE(
      log.contains("Harbex::NelvorXmlParser::parseNelvorXML : ", Poco::Message::PRIO_ERROR));
}

TEST(CommandRecordFormTest, ResultsAndMessages) {
  // Only a single record with result 1 succeeds: 0 and 2 both fail, and so do two records that
  // each say 1.
  const struct {
    std::string xml;
    bool want;
    std::string message;
    std::string line;
  } kCases[] = {
      {testing::CommandReply("1", "fine"), true, "", "deleted ok"},
      {testing::CommandReply("0", "denied"), false, "denied",
       "Harbex::HXConnector::deleteX : Delete failed.  result=0 message: denied"},
      {testing::CommandReply("2", ""), false, "",
       "Harbex::HXConnector::deleteX : Delete failed.  result=2 message: "},
      {"<commands><command><result>1</result></command><command><result>1</result></command>"
       "</commands>",
       false, "", "Unexpected XML response. More than the expected records received!"},
      {"<commands/>", false, "",
       "Unexpected XML response. More than the expected records received!"},
  };
  for (const auto& c : kCases) {
    // A capture per case keeps a line logged by an earlier case from satisfying this one.
    testing::LogCapture log;
    std::string message;
    const bool got = commandRecordResult(parsed("command", c.xml), "Harbex::HXConnector::deleteX",
                                         " : Delete failed. ", "deleted ok", "", message);
    EXPECT_EQ(got, c.want) << c.xml;
    EXPECT_EQ(message, c.message) << c.xml;
    EXPECT_TRUE(log.contains(c.line)) << c.xml;
  }
}

}  // namespace
}  // namespace Harbex
