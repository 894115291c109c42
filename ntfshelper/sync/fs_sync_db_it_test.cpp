// FSSyncDB against the MongoDB-wire test server: sites, external folders and records seeded
// under the server's database names, read back as the indexer reads them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "ntfshelper/sync/fs_sync_db.h"
#include "ntfshelper/sync/testing/mongo_seed.h"
#include "ntfshelper/testing/log_capture.h"
#include "pkg/testenv/certs.h"
#include "pkg/testenv/testenv.h"

namespace {

using namespace Nelvor::Sync;
using hx::mongo::DateTime;
using hx::mongo::Document;

// Seeds a test server and writes the settings file that FSSyncDB reads. The process id goes into
// the site and folder names because the databases, such as nelvorclouddb, have fixed names: the
// names keep one run's entries apart from another's.
class SyncDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HX_REQUIRE_SERVER(uri, "HX_TEST_MONGO");
    uri_ = uri;
    seed_.emplace(fixtures::connect(uri_), hx::testenv::UniqueName("sync-db"));
    site_ = "hxsync" + std::to_string(::getpid());
    name_ = "Proj" + std::to_string(::getpid());
    ini_ = (dir_.path() / "realtimeconfig.ini").string();
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before an FSSyncDB opens it.
    std::ofstream(ini_) << "[databases]\nsyncdb=" << uri_ << "\nclouddb=" << uri_
                        << "\nsettingsdb=" << uri_ << "\n[misc]\nsleep=7\n";
  }
  void TearDown() override { seed_.reset(); }

  // Builds the stored form of the entry at `rel` under the test's external folder. With name_
  // "Proj42", "src/deep/x.txt" gives the name "x.txt" and the parent "/EXTERNAL/Proj42/src/deep";
  // an empty `rel` gives the folder itself, with the name "Proj42" and the parent "/EXTERNAL".
  Document record(const std::string& id, const std::string& rel, int type, bool deleted = false) {
    const std::string root = "/EXTERNAL/" + name_;
    const std::string full = rel.empty() ? root : root + "/" + rel;
    // A slash is always found, since the path begins with "/EXTERNAL/".
    const std::size_t slash = full.rfind('/');
    // The numbers are picked to show a loss: the size does not fit a signed 32-bit integer, the
    // update version is odd and above 2^53, so a double cannot hold it, and the time has 999 ms
    // that the record is expected to drop.
    return fixtures::recordDocument(fixtures::StoredRecord{.type = type,
                                                           .size = std::int64_t{3000000000},
                                                           .modifiedMs = 1672531200999,
                                                           .id = id,
                                                           .updateVersion = 139000000000000001,
                                                           .createVersion = 5,
                                                           .deleted = deleted,
                                                           .name = full.substr(slash + 1),
                                                           .parent = full.substr(0, slash),
                                                           .fullPath = full});
  }

  std::string uri_, site_, name_, ini_;
  hx::testenv::TestFolder dir_{"sync-db"};
  std::optional<fixtures::MongoSeed> seed_;
};

TEST_F(SyncDbTest, SitesAndRealtimeExternalsWithThePathMap) {
  ASSERT_TRUE(seed_->site("default", "http://127.0.0.1:1/"));
  ASSERT_TRUE(seed_->site(site_, "https://acme.example"));
  // Inserted by hand because the order of the keys matters here: "value" stands before "name", and
  // a URL counts only when it follows the name.
  ASSERT_TRUE(seed_->insert(
      "nelvorsettings", "sites",
      Document()
          .Append("name", site_ + "x")
          .Append("settings",
                  hx::mongo::Array().Append(Document()
                                                .Append("value", "http://swapped")
                                                .Append("name", "NELVORCLOUD_SERVER_URL")))));
  ASSERT_TRUE(seed_->external("nelvorclouddb", name_, "C:\\data\\docs"));
  // This folder and the next are each expected to be left out: one has "path_pattern" with "0",
  // the other "manual" with "1".
  ASSERT_TRUE(seed_->external("nelvorclouddb", name_ + "off", "C:\\off", "path_pattern", "0"));
  ASSERT_TRUE(seed_->external("nelvorclouddb", name_ + "other", "C:\\other", "manual", "1"));
  // Begins with the letters of the map key "C:\data" but is another folder, so a key must match
  // whole path parts, not just leading text.
  ASSERT_TRUE(seed_->external("nelvorclouddb", name_ + "db", "C:\\database"));
  ASSERT_TRUE(seed_->external(siteDatabase("nelvorclouddb", site_), "Share", "/mnt/share/docs"));
  // A location with mixed separators: the slash before x must become a backslash while the two
  // leading backslashes stay.
  ASSERT_TRUE(seed_->external(siteDatabase("nelvorclouddb", site_), "Unc", "\\\\nas\\s/x"));

  hx::ntfs::testing::LogCapture log;
  FSSyncDB db(ini_);
  ASSERT_TRUE(db.connect());
  EXPECT_EQ(db.config().at("sleep"), "7");
  ExternalList list;
  list.push_back(ExternalFolder{});  // the list is appended to, not cleared
  // The key is replaced and the rest kept: "C:\data\docs" becomes "D:\mirror\docs", and
  // "/mnt/share/docs" becomes "E:\files\docs" with its separators turned.
  ASSERT_TRUE(db.loadExternals(list, {{"C:\\data", "D:\\mirror"}, {"/mnt/share", "E:\\files"}}));
  std::map<std::string, ExternalFolder> byPath;
  // Looking entries up by virtual path keeps the checks free of the order of the list and of other
  // folders the shared database may hold.
  for (const auto& e : list) byPath[e.virtualPath] = e;
  EXPECT_TRUE(byPath.count(""));

  const ExternalFolder& docs = byPath.at("/EXTERNAL/" + name_);
  EXPECT_EQ(docs.database, "nelvorsyncdb");
  EXPECT_EQ(docs.serverUrl, "http://127.0.0.1:1/");
  EXPECT_EQ(docs.localPath, "D:\\mirror\\docs");
  EXPECT_EQ(docs.mapPrefix, "C:\\data");
  EXPECT_TRUE(docs.forwardSlashes);
  const ExternalFolder& unmapped = byPath.at("/EXTERNAL/" + name_ + "db");
  EXPECT_EQ(unmapped.localPath, "C:\\database");
  EXPECT_EQ(unmapped.mapPrefix, "");
  EXPECT_FALSE(byPath.count("/EXTERNAL/" + name_ + "off"));
  EXPECT_FALSE(byPath.count("/EXTERNAL/" + name_ + "other"));
  EXPECT_TRUE(log.has("Skipping: C:\\off since realtime indexing for folder is disabled."));

  const ExternalFolder& share = byPath.at("/EXTERNAL/Share");
  // The folder was seeded in the site's nelvorclouddb database, but the entry names the
  // nelvorsyncdb one, where its records are to be looked up.
  EXPECT_EQ(share.database, "nelvorsyncdb_" + site_);
  EXPECT_EQ(share.serverUrl, "https://acme.example");
  EXPECT_EQ(share.localPath, "E:\\files\\docs");
  EXPECT_FALSE(share.forwardSlashes);
  EXPECT_EQ(byPath.at("/EXTERNAL/Unc").localPath, "\\\\nas\\s\\x");
  // A site whose settings hold value before name has no URL.
  EXPECT_TRUE(log.has("Unable to find URL setup for site " + site_ + "x"));
}

TEST_F(SyncDbTest, RecordsOfAFolderAsTheServerStoresThem) {
  const std::string db = "nelvorsyncdb";
  ASSERT_TRUE(seed_->insert(db, "records", record("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "", 0)));
  ASSERT_TRUE(
      seed_->insert(db, "records", record("0f8fad5b-d9cb-469f-a165-70867728950e", "src", 0)));
  // The plus sign, dot and brackets have a meaning in a regular expression, and the name must
  // still be found and come back unchanged.
  ASSERT_TRUE(seed_->insert(db, "records",
                            record("1f8fad5b-d9cb-469f-a165-70867728950e", "src/a+b (1).txt", 1)));
  // Only the deleted file is stored; its folder src/deep has no record of its own.
  ASSERT_TRUE(seed_->insert(
      db, "records", record("2f8fad5b-d9cb-469f-a165-70867728950e", "src/deep/x.txt", 1, true)));
  // A neighbour whose name begins like ours is not part of the folder.
  ASSERT_TRUE(seed_->insert(db, "records",
                            Document()
                                .Append("id", "3f8fad5b-d9cb-469f-a165-70867728950e")
                                .Append("fullpath", "/EXTERNAL/" + name_ + "b")));

  FSSyncDB sync(ini_);
  ASSERT_TRUE(sync.connect());
  // Built by hand: loadRecords needs no earlier loadExternals, just the database and the virtual
  // path.
  ExternalFolder folder;
  folder.database = db;
  folder.virtualPath = "/EXTERNAL/" + name_;
  Nelvor::DataSync::DataSyncStore store("sync", "", "server");
  ASSERT_TRUE(sync.loadRecords(folder, store));
  // The four are the folder itself, src, the file and the deleted file; the deleted one counts in
  // the total but not as active.
  ASSERT_EQ(store.totalCount(), 4u);
  EXPECT_EQ(store.activeCount(), 3u);
  // Records read from the server must not look like local changes waiting to be sent.
  EXPECT_TRUE(store.getDirtyRecords().empty());
  // The store hands out the base type. The cast gives null for a record of another class, and the
  // ASSERT then stops the test before it is used.
  auto file = std::dynamic_pointer_cast<FSSyncRecord>(
      store.getRecord(Poco::UUID("1f8fad5b-d9cb-469f-a165-70867728950e")));
  ASSERT_TRUE(file);
  // As the server keeps them: the 64-bit numbers come back whatever width it chose.
  EXPECT_EQ(file->getSize(), 3000000000ULL);
  EXPECT_EQ(file->getUpdateVersion(), 139000000000000001LL);
  // 1672531200999 ms is cut to whole seconds, 1672531200, not rounded up.
  EXPECT_EQ(file->getModified(), ticksFromUnixSeconds(1672531200));
  EXPECT_EQ(file->getType(), 1);
  EXPECT_EQ(file->getLocalPath(), "src\\a+b (1).txt");
  EXPECT_EQ(file->getLocalParent(), "src");
  EXPECT_EQ(file->getObjectId().size(), 24u);

  // Starts as true so that the check below proves a successful look-up clears the flag and does
  // not merely leave it alone.
  bool failed = true;
  EXPECT_TRUE(sync.recordExists(db, file->getObjectId(), &failed));
  EXPECT_FALSE(failed);
  // A well-formed id that no record has, then a text that cannot be an ObjectId: both mean "not
  // stored" and neither counts as a failed look-up.
  EXPECT_FALSE(sync.recordExists(db, "65a1b2c3d4e5f60718293a4b", &failed));
  EXPECT_FALSE(failed);
  EXPECT_FALSE(sync.recordExists(db, "xyz", &failed));
  EXPECT_FALSE(failed);

  std::list<FSSyncRecordPtr> children;
  sync.getChildren(db, "src", children, folder.virtualPath);
  EXPECT_EQ(children.size(), 3u);  // src, its file and the deleted one below deep
  // getChildren appends, so the earlier results have to go first.
  children.clear();
  // The relative path may use backslashes, as getLocalPath returns them, although the stored paths
  // use slashes.
  sync.getChildren(db, "src\\deep", children, folder.virtualPath);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_TRUE(children.front()->isDeleted());
}

TEST_F(SyncDbTest, UnreachableServerFailsTheLoadsAndTheLookUp) {
  // Opening the stream again empties the file SetUp wrote, so no working address is left in it.
  // The 200 ms limit keeps each failing query short.
  std::ofstream(ini_) << "[databases]\nsyncdb=mongodb://127.0.0.1:9/?serverSelectionTimeoutMS=200"
                      << "\nsettingsdb=mongodb://127.0.0.1:9/?serverSelectionTimeoutMS=200\n";
  hx::ntfs::testing::LogCapture log;
  FSSyncDB sync(ini_);
  // Succeeds because the address is well formed; the dead server shows up only when something is
  // queried.
  ASSERT_TRUE(sync.connect());
  ExternalList list;
  EXPECT_FALSE(sync.loadExternals(list, {}));
  EXPECT_TRUE(log.has("Cursor Failure: "));
  ExternalFolder folder;
  folder.database = "nelvorsyncdb";
  folder.virtualPath = "/EXTERNAL/" + name_;
  Nelvor::DataSync::DataSyncStore store("sync", "", "server");
  EXPECT_FALSE(sync.loadRecords(folder, store));
  EXPECT_TRUE(log.has("Error: Cursor Failure: "));
  // Starts as false here, so the true below can only come from the call.
  bool failed = false;
  EXPECT_FALSE(sync.recordExists("nelvorsyncdb", "65a1b2c3d4e5f60718293a4b", &failed));
  EXPECT_TRUE(failed);
}

}  // namespace
