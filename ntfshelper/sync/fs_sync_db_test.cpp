// FSSyncDB pieces that need no server: the record conversions on BSON built here (types the
// test server does not keep), the folder pattern and the settings file.
#include "ntfshelper/sync/fs_sync_db.h"

#include <Poco/Exception.h>
#include <Poco/RegularExpression.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "ntfshelper/testing/log_capture.h"
#include "pkg/testenv/certs.h"

namespace {

using namespace Nelvor::Sync;
using hx::mongo::DateTime;
using hx::mongo::Document;
using hx::mongo::ObjectId;

// Lower case, because Poco::UUID::toString gives lower-case digits and the test compares the
// texts.
const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Has no slash at its end: a path equal to it is the folder itself, and longer paths add their own
// slash.
const std::string kRoot = "/EXTERNAL/Projects";

// A complete file record whose values also test the conversions: the type is a text with a space,
// a sign and a trailing letter, the create version is a double, and the size needs more than 32
// bits.
Document fileDoc() {
  Document d;
  // The id is given in upper case and expected back in lower case.
  d.Append("_id", *ObjectId::FromHex("65A1B2C3D4E5F60718293A4B"))
      .Append("type", " +1x")
      .Append("size", std::int64_t{5000000000})
      .Append("modified", DateTime{1672531200999})
      .Append("id", kUuid)
      .Append("updateversion", std::int64_t{139000000000000000})
      .Append("updatepeer", "server")
      .Append("createversion", 7.0)
      .Append("createpeer", "web")
      .Append("isdeleted", true)
      .Append("accountid", "acc")
      .Append("name", "plan.txt")
      .Append("parent", kRoot + "/src")
      .Append("fullpath", kRoot + "/src/plan.txt")
      .Append("attribs", "A")
      .Append("flags", "F")
      .Append("friendly", "")
      .Append("syncstatus", "server,5;");
  return d;
}

TEST(RecordFromDocument, ConvertsEveryKeyOfTheTable) {
  hx::ntfs::testing::LogCapture log;
  auto r = recordFromDocument(fileDoc().view(), kRoot);
  EXPECT_EQ(r->getObjectId(), "65a1b2c3d4e5f60718293a4b");
  EXPECT_EQ(r->getType(), 1);
  EXPECT_EQ(r->getSize(), 5000000000ULL);
  EXPECT_EQ(r->getModified(), ticksFromUnixSeconds(1672531200));
  EXPECT_EQ(r->getID().toString(), kUuid);
  EXPECT_EQ(r->getUpdateVersion(), 139000000000000000LL);
  EXPECT_EQ(r->getUpdatePeer(), "server");
  EXPECT_EQ(r->getCreatedVersion(), 7);
  EXPECT_EQ(r->getCreatedPeer(), "web");
  EXPECT_TRUE(r->isDeleted());
  // The document has no key for this value or the next, so both read as 0.
  EXPECT_EQ(r->getRenamed(), 0);
  EXPECT_EQ(r->getDeferredDelete(), 0);
  EXPECT_EQ(r->getName(), "plan.txt");
  EXPECT_EQ(r->getLocalPath(), "src\\plan.txt");
  EXPECT_EQ(r->getLocalParent(), "src");
  EXPECT_EQ(r->getAttribs(), "A");
  EXPECT_EQ(r->getFriendly(), "");
  EXPECT_EQ(r->getSyncStatus(), "server,5;");
  // An empty log shows that no key of the document was reported as unknown.
  EXPECT_TRUE(log.lines().empty());
}

// Values of an unexpected type must give a usable record and not an exception; only a malformed
// `id` throws.
TEST(RecordFromDocument, OddTypesMissingKeysAndUnknownKeys) {
  hx::ntfs::testing::LogCapture log;
  Document d;
  d.Append("_id", "not-an-object-id")  // kept by real servers, replaced by the test server
      .Append("type", std::int32_t{1})
      .Append("size", true)
      .Append("updateversion", 12.9)
      .Append("isdeleted", "yes")
      .Append("id", kUuid)
      .Append("name", std::int32_t{3})
      .Append("fullpath", kRoot)
      .Append("parent", "/EXTERNAL")
      .Append("colour", "blue");
  auto r = recordFromDocument(d.view(), kRoot);
  EXPECT_EQ(r->getObjectId(), "");  // read as not stored
  EXPECT_EQ(r->getType(), 0);       // a type that is no string reads as a folder
  // A boolean is accepted as a number, true being 1.
  EXPECT_EQ(r->getSize(), 1u);
  // The fraction is cut off, so 12.9 gives 12 and not 13.
  EXPECT_EQ(r->getUpdateVersion(), 12);
  // Only a real boolean marks a deletion; the text "yes" does not.
  EXPECT_FALSE(r->isDeleted());
  EXPECT_EQ(r->getName(), "");
  // A missing time reads as the start of 1970, which is 122192928000000000 ticks and not 0,
  // because the ticks count from 1582.
  EXPECT_EQ(r->getModified(), ticksFromUnixSeconds(0));
  // The folder itself and its parent "/EXTERNAL" have no relative path; relativeKey gives them
  // these fixed words.
  EXPECT_EQ(r->getLocalPath(), "root");
  EXPECT_EQ(r->getLocalParent(), "rootparent");
  EXPECT_TRUE(log.has("Unknown Key colour"));

  Document folder;
  folder.Append("id", kUuid).Append("modified", DateTime{1672531200000});
  auto f = recordFromDocument(folder.view(), kRoot);
  EXPECT_EQ(f->getType(), 0);
  // The first record stands at the start of 1970, so the difference is just the stored seconds
  // times the 10000000 ticks in each. This checks the scale without calling the conversion for the
  // expected value.
  EXPECT_EQ(f->getModified(), r->getModified() + 1672531200ULL * 10000000);

  Document badId;
  // Whoever converts a batch has to expect this exception from a single bad document.
  badId.Append("id", "not a uuid");
  EXPECT_THROW(recordFromDocument(badId.view(), kRoot), Poco::SyntaxException);
}

TEST(RecordFromDocument, NumbersAndTimesBeyondTheirRangeReadAtItsEnds) {
  Document d;
  // NaN has no integer value and is expected as 0, while doubles too large for 64 bits stop at the
  // nearest limit. The largest DateTime is about 9.2e15 seconds, far more than the ticks can
  // count, so it gives the last tick.
  d.Append("id", kUuid)
      .Append("size", std::nan(""))
      .Append("updateversion", 1e300)
      .Append("createversion", -1e300)
      .Append("modified", DateTime{std::numeric_limits<std::int64_t>::max()});
  auto r = recordFromDocument(d.view(), kRoot);
  EXPECT_EQ(r->getSize(), 0u);
  EXPECT_EQ(r->getUpdateVersion(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(r->getCreatedVersion(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(r->getModified(), std::numeric_limits<std::uint64_t>::max());

  // 4294967297 is 2^32 + 1: cut to 32 bits it would be 1, the type of a file, so it must stop at
  // the largest int instead. The second number is too long even for 64 bits. The third shows that
  // reading ends at the first character that is no digit.
  for (const auto& [text, type] :
       {std::pair{"4294967297", std::numeric_limits<int>::max()},
        std::pair{"-99999999999999999999", std::numeric_limits<int>::min()},
        std::pair{" +12x", 12}}) {
    Document typed;
    typed.Append("id", kUuid).Append("type", text);
    EXPECT_EQ(recordFromDocument(typed.view(), kRoot)->getType(), type) << text;
  }

  // The opposite end: a time before 1582 is the first tick.
  Document early;
  early.Append("id", kUuid).Append("modified", DateTime{std::numeric_limits<std::int64_t>::min()});
  EXPECT_EQ(recordFromDocument(early.view(), kRoot)->getModified(), 0u);
}

TEST(FolderPattern, SelectsTheFolderAndWhatLiesBelow) {
  // In the C++ text each backslash is doubled: the one after "a" becomes two, "^" becomes "\^",
  // and the letters stay as they are.
  EXPECT_EQ(escapeRegex("a\\^$.|?*+()[]{}z"), "a\\\\\\^\\$\\.\\|\\?\\*\\+\\(\\)\\[\\]\\{\\}z");
  struct Case {
    const char* folder;
    const char* path;
    bool match;
  };
  // The "ab" paths fail because after the folder's name only the end or a slash may follow. The
  // last two fail only thanks to the escaping: a bare "a+b" would match "aab", and a bare "a.b"
  // would match "axb".
  for (const Case c :
       {Case{"/EXTERNAL/a", "/EXTERNAL/a", true}, Case{"/EXTERNAL/a", "/EXTERNAL/a/b/c", true},
        Case{"/EXTERNAL/a", "/EXTERNAL/ab", false}, Case{"/EXTERNAL/a", "/EXTERNAL/ab/c", false},
        Case{"/EXTERNAL/a+b (1)", "/EXTERNAL/a+b (1)/x", true},
        Case{"/EXTERNAL/a+b (1)", "/EXTERNAL/aab (1)", false},
        Case{"/EXTERNAL/a.b", "/EXTERNAL/axb", false}}) {
    SCOPED_TRACE(std::string(c.folder) + " ~ " + c.path);
    Poco::RegularExpression re(folderPattern(c.folder));
    Poco::RegularExpression::Match m;
    // The search may begin anywhere in the path, so the pattern itself must tie the match to the
    // start. The call returns 0 when nothing matches.
    EXPECT_EQ(re.match(c.path, 0, m) > 0, c.match);
  }
}

class ConfigTest : public ::testing::Test {
 protected:
  // Overwrites the same file and reads it with a new FSSyncDB, so no setting carries over between
  // calls. The map is returned as a copy because config() refers into an object that ends here.
  std::map<std::string, std::string> configOf(const std::string& text) {
    const std::string path = (dir_.path() / "realtimeconfig.ini").string();
    std::ofstream(path) << text;
    FSSyncDB db(path);
    EXPECT_TRUE(db.connect());
    return db.config();
  }
  hx::testenv::TestFolder dir_{"sync-config"};
};

TEST_F(ConfigTest, SectionsMergeDatabasesFirst) {
  // A missing file is no error and leaves the settings empty, without even the default for sleep.
  FSSyncDB none((dir_.path() / "absent.ini").string());
  EXPECT_TRUE(none.connect());
  EXPECT_TRUE(none.config().empty());

  using M = std::map<std::string, std::string>;
  // The "30" is expected when there is no [misc] section; the next case has one without a sleep
  // and gets no default.
  EXPECT_EQ(configOf("[databases]\nsyncdb=mongodb://127.0.0.1:1\n"),
            (M{{"syncdb", "mongodb://127.0.0.1:1"}, {"sleep", "30"}}));
  EXPECT_EQ(configOf("[misc]\nskipregex=^temp$\n"), (M{{"skipregex", "^temp$"}}));
  // The key stands in both sections, and the value from [databases] wins over the 9 in [misc].
  EXPECT_EQ(configOf("[databases]\nsleep=5\n[misc]\nsleep=9\nsecuritykey=k\n"),
            (M{{"sleep", "5"}, {"securitykey", "k"}}));
}

TEST(SyncDbWithoutClient, RefusedAddressQueriesNothing) {
  hx::testenv::TestFolder dir("sync-bad-address");
  const std::string path = (dir.path() / "realtimeconfig.ini").string();
  // connect judges the syncdb address alone, so settingsdb gets a bad one too, for the
  // loadExternals check below.
  std::ofstream(path) << "[databases]\nsyncdb=notmongo://x\nsettingsdb=notmongo://x\n";
  FSSyncDB db(path);
  EXPECT_FALSE(db.connect());
  Nelvor::DataSync::DataSyncStore store("sync", "", "server");
  EXPECT_FALSE(db.loadRecords(ExternalFolder{}, store));
  // Without a client the answer must be "could not tell", or a caller would take the record for
  // deleted on the server.
  bool failed = false;
  EXPECT_FALSE(db.recordExists("nelvorsyncdb", "65a1b2c3d4e5f60718293a4b", &failed));
  EXPECT_TRUE(failed);
  ExternalList list;
  EXPECT_FALSE(db.loadExternals(list, {}));
  EXPECT_TRUE(list.empty());
}

}  // namespace
