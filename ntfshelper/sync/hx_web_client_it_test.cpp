// The change push against the stand-in receiver under the PHP CLI's built-in server, with the
// records looked up in the MongoDB-wire test server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "ntfshelper/sync/hx_web_client.h"
#include "ntfshelper/sync/testing/mongo_seed.h"
#include "ntfshelper/sync/testing/push_standin.h"
#include "ntfshelper/testing/log_capture.h"
#include "pkg/testenv/testenv.h"
#include "platform/util/uuid_text.h"

namespace {

using namespace Nelvor::Sync;
using Nelvor::DataSync::DataSyncRecordPtr;
using Nelvor::DataSync::DataSyncStore;

using fixtures::countOf;

class PushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HX_REQUIRE_SERVER(uri, "HX_TEST_MONGO");
    uri_ = uri;
    writeIni(uri_, "s3cr&t");
    db_.emplace(ini_);
    ASSERT_TRUE(db_->connect());
    folder_.database = "nelvorsyncdb";
    folder_.virtualPath = "/EXTERNAL/Projects";
    folder_.localPath = "D:\\Shares\\Projects";
    folder_.serverUrl = standin_.url();
  }
  void writeIni(const std::string& syncdb, const std::string& key) {
    std::ofstream(ini_) << "[databases]\nsyncdb=" << syncdb << "\n[misc]\nsecuritykey=" << key
                        << "\n";
  }
  // A record the scanner made in this pass (no object id), added to the store as dirty.
  FSSyncRecordPtr addNew(const std::string& rel, int type = 1) {
    const std::size_t slash = rel.rfind('\\');
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    const std::string parentRel = slash == std::string::npos ? "" : rel.substr(0, slash);
    auto r = std::make_shared<FSSyncRecord>(
        Nelvor::Util::createUUIDFromString(toSlashes(rel)), type, name,
        joinUnderRoot(toSlashes(parentRel), folder_.virtualPath),
        joinUnderRoot(toSlashes(rel), folder_.virtualPath), 1, 0, "", "", "", "", parentRel, rel,
        kNewRecordSyncStatus);
    DataSyncRecordPtr base = r;
    store_.addNewRecord(base);
    return r;
  }

  std::string uri_;
  hx::testenv::TestFolder dir_{"push"};
  std::string ini_ = (dir_.path() / "realtimeconfig.ini").string();
  fixtures::PushStandIn standin_;
  std::optional<FSSyncDB> db_;
  ExternalFolder folder_;
  DataSyncStore store_{"sync", "", "server"};
};

TEST_F(PushTest, NothingDirtyMeansNoRequest) {
  EXPECT_TRUE(HXWebClient().pushChanges(folder_, store_, *db_));
  EXPECT_TRUE(standin_.requests().empty());
}

TEST_F(PushTest, DocumentsOf202Then201ChangesAndTheRequestForm) {
  for (int i = 0; i < 202; ++i) addNew("src\\f" + std::to_string(1000 + i) + ".txt");
  hx::ntfs::testing::LogCapture log;
  EXPECT_TRUE(HXWebClient().pushChanges(folder_, store_, *db_));
  EXPECT_TRUE(store_.getDirtyRecords().empty());
  auto requests = standin_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(countOf(requests[0].body, "<chg>"), 202);
  EXPECT_EQ(requests[1].body, "<extchanges><meta><key>s3cr&amp;t</key></meta></extchanges>");
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.uri, "/accept/app/sync/pushexternalchanges");
    EXPECT_EQ(r.headers.at("Content-Length"), std::to_string(r.body.size()));
    EXPECT_FALSE(r.headers.count("Content-Type"));
    EXPECT_EQ(r.headers.at("Connection"), "Close");
    EXPECT_EQ(r.headers.at("Host"), "127.0.0.1:" + std::to_string(standin_.port()));
  }
  EXPECT_EQ(log.count("Pushing changes: "), 2);
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("s3cr"), std::string::npos) << line;

  // 203 changes: the second document carries the last one.
  standin_.clear();
  for (int i = 0; i < 203; ++i) addNew("g" + std::to_string(1000 + i));
  EXPECT_TRUE(HXWebClient().pushChanges(folder_, store_, *db_));
  requests = standin_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(countOf(requests[1].body, "<chg>"), 1);
}

TEST_F(PushTest, ActionPerRecordAndLocalPathForms) {
  fixtures::MongoSeed seed(fixtures::connect(uri_), hx::testenv::UniqueName("push"));
  const std::string tag = seed.tag();
  // Two records as the server stores them; their object ids come from the server.
  ASSERT_TRUE(seed.insert("nelvorsyncdb", "records",
                          hx::mongo::Document().Append("fullpath", "/x/" + tag + "/a")));
  ASSERT_TRUE(seed.insert("nelvorsyncdb", "records",
                          hx::mongo::Document().Append("fullpath", "/x/" + tag + "/b")));
  std::vector<std::string> oids;
  auto cursor = seed.client()
                    .collection("nelvorsyncdb", "records")
                    .Find(hx::mongo::Document().Append("hxseed", tag));
  ASSERT_TRUE(cursor);
  for (const auto& doc : *cursor) oids.push_back(doc->GetObjectId("_id")->ToHex());
  ASSERT_EQ(oids.size(), 2u);

  auto added = addNew("src\\R&D \"1\".txt");
  auto updated = addNew("src\\&#x41;.txt");
  updated->setObjectId(oids[0]);
  auto deleted = addNew("old", 0);
  deleted->setObjectId(oids[1]);
  DataSyncRecordPtr d = deleted;
  ASSERT_TRUE(store_.deleteRecord(d));
  auto gone = addNew("gone.txt");  // deleted, but its document no longer exists
  gone->setObjectId("65a1b2c3d4e5f60718293a4b");
  DataSyncRecordPtr g = gone;
  ASSERT_TRUE(store_.deleteRecord(g));

  folder_.mapPrefix = "\\\\nas\\share";
  folder_.forwardSlashes = true;
  ASSERT_TRUE(HXWebClient().pushChanges(folder_, store_, *db_));
  auto requests = standin_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& body = requests[0].body;
  EXPECT_NE(body.find("<chg><act>1</act><type>1</type><localpath>//nas/share/src/R&amp;D "
                      "&quot;1&quot;.txt</localpath><parent>/EXTERNAL/Projects/src</parent>"
                      "<name>R&amp;D &quot;1&quot;.txt</name></chg>"),
            std::string::npos)
      << body;
  // A name that looks like a character reference goes out as it stands on disk.
  EXPECT_NE(body.find("<act>2</act><type>1</type><localpath>//nas/share/src/&amp;#x41;.txt"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("<act>3</act><type>0</type><localpath>//nas/share/old</localpath>"),
            std::string::npos);
  EXPECT_NE(body.find("<act>1</act><type>1</type><localpath>//nas/share/gone.txt"),
            std::string::npos);

  // Without a map prefix the folder's local path leads; the folder's own record ends in root.
  standin_.clear();
  folder_.mapPrefix.clear();
  auto root = std::make_shared<FSSyncRecord>(
      Nelvor::Util::createUUIDFromString("D:/Shares"), 0, "Projects", "/EXTERNAL",
      "/EXTERNAL/Projects", 0, 0, "", "", "", "", "rootparent", "root", kNewRecordSyncStatus);
  DataSyncRecordPtr rb = root;
  store_.addNewRecord(rb);
  ASSERT_TRUE(HXWebClient().pushChanges(folder_, store_, *db_));
  ASSERT_EQ(standin_.requests().size(), 1u);
  EXPECT_NE(standin_.requests()[0].body.find(
                "<localpath>D:\\Shares\\Projects\\root</localpath><parent>/EXTERNAL</parent>"),
            std::string::npos);
}

TEST_F(PushTest, RefusedAndFailedAnswersKeepTheChanges) {
  struct Case {
    std::string url;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {standin_.url("refuse"), {"Error: Failed to Push Changes: quota exceeded"}},
      {standin_.url("notxml"),
       {"Error: Failed to Push Changes! Failed Parsing Error", "Error: Failed to Push Changes: "}},
      {standin_.url("unauthorized"), {"Error: HTTP UNAUTHORIZED!"}},
      {standin_.url("error"), {"Error: BAD HTTP STATUS 500"}},
      {"http://127.0.0.1:9", {"FAILED TO PUSH CHANGES to SERVER! "}},
      {"http://[bad", {"FAILED TO PUSH CHANGES to SERVER! "}},
  };
  addNew("a.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    hx::ntfs::testing::LogCapture log;
    folder_.serverUrl = c.url;
    EXPECT_FALSE(HXWebClient().pushChanges(folder_, store_, *db_));
    EXPECT_EQ(store_.getDirtyRecords().size(), 1u);
    for (const auto& line : c.logged) EXPECT_TRUE(log.has(line)) << line;
  }
}

TEST_F(PushTest, FailedLookUpEndsThePushInsteadOfSendingAnAddition) {
  writeIni("mongodb://127.0.0.1:9/?serverSelectionTimeoutMS=200", "k");
  FSSyncDB unreachable(ini_);
  ASSERT_TRUE(unreachable.connect());
  auto stored = addNew("kept.txt");
  stored->setObjectId("65a1b2c3d4e5f60718293a4b");
  EXPECT_FALSE(HXWebClient().pushChanges(folder_, store_, unreachable));
  EXPECT_TRUE(standin_.requests().empty());
  EXPECT_EQ(store_.getDirtyRecords().size(), 1u);
}

TEST_F(PushTest, SchemeInCapitalsIsNeverPostedInTheClear) {
  addNew("a.txt");
  folder_.serverUrl = "HTTPS://127.0.0.1:" + std::to_string(standin_.port()) + "/accept";
  EXPECT_FALSE(HXWebClient().pushChanges(folder_, store_, *db_));
  for (const auto& r : standin_.requests()) EXPECT_EQ(r.body.find("<key>"), std::string::npos);
}

TEST(ParseCommandReply, ReadsTheFirstCommand) {
  std::string type, message;
  bool accepted = false;
  EXPECT_TRUE(HXWebClient::parseCommandReply(
      "<commands><command><type>t</type><message>m</message><result> +1</result></command>"
      "<command><result>0</result></command></commands>",
      type, accepted, message));
  EXPECT_EQ(type, "t");
  EXPECT_EQ(message, "m");
  EXPECT_TRUE(accepted);
  for (const char* bad :
       {"", "<commands/>", "<other><command/></other>", "<commands><x>", "\xC3"}) {
    bool a = false;
    EXPECT_FALSE(HXWebClient::parseCommandReply(bad, type, a, message)) << bad;
  }
  accepted = false;
  EXPECT_TRUE(
      HXWebClient::parseCommandReply("<commands><command><result>2</result></command>"
                                     "</commands>",
                                     type, accepted, message));
  EXPECT_FALSE(accepted);
  // A result beyond int's range is not 1, whatever it comes to modulo 2^32.
  for (const char* result : {"4294967297", "18446744073709551617", "-4294967295"}) {
    accepted = false;
    EXPECT_TRUE(HXWebClient::parseCommandReply(
        std::string("<commands><command><result>") + result + "</result></command></commands>",
        type, accepted, message));
    EXPECT_FALSE(accepted) << result;
  }
}

}  // namespace
