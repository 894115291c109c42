// The folder scanner over real folders, with its records in the MongoDB-wire test server and
// its pushes going to the stand-in receiver.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "ntfshelper/sync/hx_realtime_file_scanner.h"
#include "ntfshelper/sync/hx_web_client.h"
#include "ntfshelper/sync/testing/mongo_seed.h"
#include "ntfshelper/sync/testing/push_standin.h"
#include "ntfshelper/testing/log_capture.h"
#include "pkg/testenv/testenv.h"

namespace {

namespace fs = std::filesystem;
using namespace Nelvor::Sync;
using Nelvor::DataSync::DataSyncStore;

using fixtures::countOf;

// Replaces each forward slash with a backslash, so /tmp/ext becomes \tmp\ext, the form that
// folder_.localPath and the expected change entries use.
std::string winForm(const fs::path& p) {
  std::string s = p.string();
  for (char& c : s) c = c == '/' ? '\\' : c;
  return s;
}

// Gives a test a real folder tree, a database for the stored records and a receiver that keeps the
// pushed bodies. A test writes files, runs passAndStore to bring the database in line with them,
// alters the tree and reads the difference from the next scan. Member order matters: ini_ is built
// from dir_, so dir_ has to come first.
class ScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HX_REQUIRE_SERVER(uri, "HX_TEST_MONGO");
    uri_ = uri;
    seed_.emplace(fixtures::connect(uri_), hx::testenv::UniqueName("scanner"));
    // The ini must be on disk before FSSyncDB is made from its path and connects, and its database
    // entries need uri_, which is set above.
    writeIni("");
    db_.emplace(ini_);
    ASSERT_TRUE(db_->connect());
    fs::create_directories(root());
    folder_.database = "nelvorsyncdb";
    folder_.virtualPath = "/EXTERNAL/" + seed_->tag();
    folder_.localPath = winForm(root());
    folder_.serverUrl = standin_.url();
  }
  void writeIni(const std::string& misc) {
    // Opening the stream empties an earlier ini, so a later call replaces the whole file. The misc
    // text comes last and therefore adds its keys to the misc section.
    std::ofstream(ini_) << "[databases]\nsyncdb=" << uri_ << "\nsettingsdb=" << uri_
                        << "\nclouddb=" << uri_ << "\n[misc]\nsleep=30\n"
                        << misc;
  }
  fs::path root() const { return dir_.path() / "ext"; }
  void file(const std::string& rel, const std::string& text = "x") {
    fs::create_directories((root() / rel).parent_path());
    std::ofstream(root() / rel) << text;
  }
  // What the server does with a push: writes every record of the store to the database.
  void serverStores(DataSyncStore& store) {
    for (const auto& [id, base] : store.getRecords()) {
      const auto& r = static_cast<const FSSyncRecord&>(*base);
      ASSERT_TRUE(seed_->insert("nelvorsyncdb", "records", fixtures::recordDocument(r)));
    }
  }
  // One folder step whose push the server accepts and then stores: the records as they are
  // after that step. Returns the pushed body.
  std::string passAndStore() {
    standin_.clear();
    DataSyncStore store("sync", "", "server");
    // Records from the last stored state, then this pass's changes.
    EXPECT_EQ(scanner_.indexFolder(*db_, folder_, store), HXRealtimeFileScanner::Outcome::compared);
    // The push is made here directly instead of through scanFolder, because the store must still
    // be at hand afterwards to be written back.
    EXPECT_TRUE(HXWebClient().pushChanges(folder_, store, *db_));
    // The store holds the loaded records as well as this pass's changes, so the old documents go
    // first; inserting on top of them would leave two documents for one record id.
    seed_->clear();
    serverStores(store);
    stored_ = store.getRecords().size();
    auto requests = standin_.requests();
    return requests.empty() ? std::string() : requests.back().body;
  }
  // One whole folder step, returning the pushed bodies.
  std::vector<std::string> scan() {
    standin_.clear();
    // Nothing is written back afterwards, so the database still describes the tree as the last
    // passAndStore left it.
    scanner_.scanFolder(*db_, folder_);
    std::vector<std::string> bodies;
    for (const auto& r : standin_.requests()) bodies.push_back(r.body);
    return bodies;
  }
  // Builds the start of a change entry as it stands in the body: act 1 adds, 2 updates and 3
  // deletes; type 0 is a folder and 1 a file. The relative path takes backslashes, and an
  // ampersand in it must be given in its XML-escaped form.
  std::string chg(int act, int type, const std::string& rel) {
    std::string local = folder_.localPath + "\\" + rel;
    return "<chg><act>" + std::to_string(act) + "</act><type>" + std::to_string(type) +
           "</type><localpath>" + local + "</localpath>";
  }

  std::string uri_;
  hx::testenv::TestFolder dir_{"scanner"};
  std::string ini_ = (dir_.path() / "realtimeconfig.ini").string();
  fixtures::PushStandIn standin_;
  std::optional<fixtures::MongoSeed> seed_;
  std::optional<FSSyncDB> db_;
  ExternalFolder folder_;
  HXRealtimeFileScanner scanner_{{}};
  std::size_t stored_ = 0;
};

TEST_F(ScannerTest, FirstPassAddsEverythingAndAnUnchangedTreePushesNothing) {
  file("src/plan.txt", "12345");
  file("src/deep/a&b.txt");
  file("top.txt");
  // The walk skips these three names, so they count neither in the seven changes nor in the seven
  // stored records.
  file("desktop.ini");
  file("~lock.txt");
  file("Report.tmp");
  fs::create_directories(root() / "empty");
  const std::string body = passAndStore();
  EXPECT_EQ(countOf(body, "<chg>"), 7) << body;  // root, 3 folders, 3 files
  // The folder's own record has root as the last part of its local path, while its parent and name
  // are the two parts of the virtual path: /EXTERNAL and the tag.
  EXPECT_NE(body.find(chg(1, 0, "root") + "<parent>/EXTERNAL</parent><name>" + seed_->tag()),
            std::string::npos)
      << body;
  EXPECT_NE(body.find(chg(1, 1, "src\\deep\\a&amp;b.txt") + "<parent>" + folder_.virtualPath +
                      "/src/deep</parent><name>a&amp;b.txt</name>"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find(chg(1, 0, "empty")), std::string::npos);
  EXPECT_EQ(body.find("desktop.ini"), std::string::npos);
  EXPECT_EQ(body.find("Report.tmp"), std::string::npos);
  EXPECT_EQ(stored_, 7u);

  EXPECT_TRUE(scan().empty());  // nothing dirty: no request at all
  EXPECT_EQ(folder_.recordCount, 7);
  EXPECT_EQ(folder_.activeCount, 7);
  EXPECT_EQ(folder_.pushedCount, 0);
}

TEST_F(ScannerTest, ChangesComeOutAsUpdatesAdditionsAndDeletions) {
  file("size.txt", "1");
  file("same.txt", "1");
  file("becomes_folder");
  file("gone.txt");
  file("old/inner.txt");
  file("old/sub/deeper.txt");
  file("Report.txt");
  passAndStore();

  std::ofstream(root() / "size.txt") << "123";
  // Same size with another write time: same.txt must stay out of the push, so the time alone is no
  // change.
  fs::last_write_time(root() / "same.txt",
                      fs::file_time_type::clock::now() - std::chrono::hours(5));
  fs::remove(root() / "becomes_folder");
  // The path keeps its record id when a folder takes the file's place, so one update carrying type
  // 0 is expected instead of a deletion and an addition.
  fs::create_directories(root() / "becomes_folder");
  fs::remove(root() / "gone.txt");
  fs::remove_all(root() / "old");
  fs::rename(root() / "Report.txt", root() / "report.txt");
  file("~budget.xlsx");

  auto bodies = scan();
  ASSERT_EQ(bodies.size(), 1u);
  const std::string& b = bodies[0];
  EXPECT_NE(b.find(chg(2, 1, "size.txt")), std::string::npos) << b;
  EXPECT_EQ(b.find("same.txt"), std::string::npos);
  EXPECT_NE(b.find(chg(2, 0, "becomes_folder")), std::string::npos) << b;
  EXPECT_NE(b.find(chg(3, 1, "gone.txt")), std::string::npos) << b;
  // A deleted folder takes everything below it along.
  EXPECT_NE(b.find(chg(3, 0, "old")), std::string::npos) << b;
  EXPECT_NE(b.find(chg(3, 1, "old\\inner.txt")), std::string::npos) << b;
  EXPECT_NE(b.find(chg(3, 0, "old\\sub")), std::string::npos) << b;
  EXPECT_NE(b.find(chg(3, 1, "old\\sub\\deeper.txt")), std::string::npos) << b;
  // Names differing in case only: the old one goes, the new one comes.
  EXPECT_NE(b.find(chg(3, 1, "Report.txt")), std::string::npos) << b;
  EXPECT_NE(b.find(chg(1, 1, "report.txt")), std::string::npos) << b;
  EXPECT_EQ(b.find("budget"), std::string::npos);
  // Two updates (size.txt, becomes_folder), six deletions (gone.txt, old with the three entries
  // below it, Report.txt) and one addition (report.txt) make nine, so an unexpected change would
  // show here.
  EXPECT_EQ(countOf(b, "<chg>"), 9);
  EXPECT_EQ(folder_.pushedCount, 9);
}

TEST_F(ScannerTest, DeletedFileBackAgainAndNamesTheWalkSkipsAreKept) {
  file("back.txt");
  file("kept/~budget.xlsx");
  file("kept/desktop.ini");
  passAndStore();
  // The server holds a record for a name the walk skips: the direct test finds the file.
  ASSERT_TRUE(seed_->insert("nelvorsyncdb", "records",
                            hx::mongo::Document()
                                .Append("type", "1")
                                .Append("id", pathId("kept/~budget.xlsx").toString())
                                .Append("name", "~budget.xlsx")
                                .Append("parent", folder_.virtualPath + "/kept")
                                .Append("fullpath", folder_.virtualPath + "/kept/~budget.xlsx")));
  fs::remove(root() / "back.txt");
  hx::ntfs::testing::LogCapture log;
  std::string body = passAndStore();
  EXPECT_NE(body.find(chg(3, 1, "back.txt")), std::string::npos) << body;
  // One deletion in all: the seeded ~budget.xlsx record has no match in the walk, yet the file is
  // on disk, so the record is kept.
  EXPECT_EQ(countOf(body, "<chg>"), 1) << body;
  EXPECT_TRUE(
      log.has("HXRFS: Direct File Check exists, but not found during File system scan, "
              "ignoring : ~budget.xlsx kept\\~budget.xlsx"));

  // The store still held the deleted record when passAndStore wrote it back, so the returning file
  // meets a known id and comes as an update, not an addition.
  file("back.txt", "again");
  auto bodies = scan();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_NE(bodies[0].find(chg(2, 1, "back.txt")), std::string::npos) << bodies[0];
  EXPECT_EQ(countOf(bodies[0], "<chg>"), 1);
}

TEST_F(ScannerTest, HiddenFoldersSkipExpressionAndLinks) {
  file(".hidden/inside.txt");
  file(".dotfile");
  file("Temp/x.txt");
  file("Temp/Sub/y.txt");
  file("a/TEMP");
  file("a/temporary.txt");
  fs::create_symlink(root() / "a" / "temporary.txt", root() / "a" / "filelink");
  // Set directly because passAndStore calls indexFolder and the scanner's thread does not run
  // here. The match ignores case and the anchors take the whole name: Temp and TEMP are skipped,
  // temporary.txt is not.
  ASSERT_TRUE(scanner_.setSkipRegex("^temp$"));
  const std::string body = passAndStore();
  EXPECT_EQ(body.find("hidden"), std::string::npos) << body;
  EXPECT_EQ(body.find("dotfile"), std::string::npos) << body;
  EXPECT_EQ(body.find("filelink"), std::string::npos) << body;
  EXPECT_EQ(body.find("<name>TEMP</name>"), std::string::npos) << body;
  EXPECT_EQ(body.find("x.txt"), std::string::npos) << body;
  // The folder Temp is skipped, but its subfolder is compared under its own name.
  EXPECT_NE(body.find(chg(1, 1, "Temp\\Sub\\y.txt")), std::string::npos) << body;
  EXPECT_NE(body.find(chg(1, 1, "a\\temporary.txt")), std::string::npos) << body;
}

TEST_F(ScannerTest, DirtyRecordCapEndsTheComparisonEarly) {
  for (int d = 0; d < 4; ++d) {
    for (int f = 0; f < 3; ++f) file("d" + std::to_string(d) + "/f" + std::to_string(f));
  }
  HXRealtimeFileScanner::Options options;
  // No records are stored, so the whole tree is new: 17 records with the root, four folders and
  // twelve files. A cap of 5 has to cut that short.
  options.dirtyRecordCap = 5;
  HXRealtimeFileScanner capped({}, options);
  DataSyncStore store("sync", "", "server");
  ASSERT_EQ(capped.indexFolder(*db_, folder_, store), HXRealtimeFileScanner::Outcome::compared);
  // The root's record, then d0 with its three files (5, not over the cap), then d1 (9): the
  // comparison ends there and d2, d3 wait for a later pass.
  EXPECT_EQ(store.getDirtyRecords().size(), 9u);
}

TEST_F(ScannerTest, EmptyFolderIsSkippedWithoutDeletions) {
  hx::ntfs::testing::LogCapture log;
  // Nothing exists at this path, so the walk finds no entries. The step must then end as skipped
  // and push nothing, instead of reading an empty walk as a tree whose files were all deleted.
  folder_.localPath = winForm(root() / "missing");
  EXPECT_EQ(scanner_.scanFolder(*db_, folder_), HXRealtimeFileScanner::Outcome::skipped);
  EXPECT_TRUE(log.has("HX: Path scan contains no folder entries"));
  EXPECT_TRUE(standin_.requests().empty());
}

TEST_F(ScannerTest, RunGoesOnAfterAFolderFailsAndStopWakesThePause) {
  // Two external folders of the site "default": the first has a stored record whose id is no
  // UUID, which ends that folder's step; the second is indexed all the same.
  const std::string other = seed_->tag() + "b";
  fs::create_directories(dir_.path() / "ext2");
  std::ofstream(dir_.path() / "ext2" / "f.txt") << "x";
  file("a.txt");
  ASSERT_TRUE(seed_->site("default", standin_.url()));
  // The folder is seeded with forward slashes, but its failure is logged in the backslash form,
  // which is why the log check below uses winForm.
  ASSERT_TRUE(seed_->external("nelvorclouddb", seed_->tag(), root().string()));
  ASSERT_TRUE(seed_->external("nelvorclouddb", other, (dir_.path() / "ext2").string()));
  ASSERT_TRUE(seed_->insert("nelvorsyncdb", "records",
                            hx::mongo::Document()
                                .Append("id", "not-a-uuid")
                                .Append("fullpath", folder_.virtualPath + "/x")));
  hx::ntfs::testing::LogCapture log;
  HXRealtimeFileScanner::Options options;
  options.iniPath = ini_;
  HXRealtimeFileScanner scanner({}, options);
  ASSERT_TRUE(scanner.start());
  // Waits about ten seconds at most (400 times 25 ms) for the second folder's status; its presence
  // shows that the scanner got past the failed first folder.
  for (int i = 0; i < 400 && scanner.statusText().find(other) == std::string::npos; ++i) {
    Poco::Thread::sleep(25);
  }
  const std::string status = scanner.statusText();
  const auto began = std::chrono::steady_clock::now();
  scanner.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_NE(status.find("<path>/EXTERNAL/" + other + "</path>"), std::string::npos) << status;
  EXPECT_NE(status.find("<total>2</total><active>2</active><pushed>2</pushed>"), std::string::npos)
      << status;
  EXPECT_TRUE(log.has("HXRFS: Folder step failed for " + winForm(root())));
  bool pushedSecond = false;
  for (const auto& r : standin_.requests()) {
    pushedSecond = pushedSecond || r.body.find("f.txt") != std::string::npos;
  }
  EXPECT_TRUE(pushedSecond);
}

TEST_F(ScannerTest, SkipExpressionThatDoesNotCompileIndexesNothing) {
  file("a.txt");
  ASSERT_TRUE(seed_->site("default", standin_.url()));
  ASSERT_TRUE(seed_->external("nelvorclouddb", seed_->tag(), root().string()));
  // Replaces the ini from SetUp. The unclosed group makes the expression invalid, and the scanner
  // meets it on its own thread, so the test polls the log for about two seconds.
  writeIni("skipregex=(unclosed\n");
  hx::ntfs::testing::LogCapture log;
  HXRealtimeFileScanner::Options options;
  options.iniPath = ini_;
  HXRealtimeFileScanner scanner({}, options);
  ASSERT_TRUE(scanner.start());
  for (int i = 0; i < 200 && !log.has("HXRFS: skipregex does not compile"); ++i) {
    Poco::Thread::sleep(10);
  }
  scanner.stop();
  EXPECT_TRUE(log.has("HXRFS: skipregex does not compile"));
  EXPECT_TRUE(standin_.requests().empty());
  EXPECT_EQ(scanner.statusText(), "");
}

TEST(ScannerHelpers, MetadataNamesPathIdAndDirectCheck) {
  for (const char* yes : {"INI.DB", "my profile.db", "Profile.VR", "x.nelvor.db", "RootList.xml"}) {
    EXPECT_TRUE(isMetadataFileName(yes)) << yes;
  }
  EXPECT_FALSE(isMetadataFileName("notes.txt"));
  EXPECT_EQ(pathId("src/plan.txt").toString().size(), 36u);
  EXPECT_EQ(pathId("src/plan.txt"), pathId("src/plan.txt"));
  // Ids are case-sensitive, which fits a rename from Report.txt to report.txt coming out as a
  // deletion and an addition.
  EXPECT_NE(pathId("src/plan.txt"), pathId("src/Plan.txt"));

  hx::testenv::TestFolder dir("direct-check");
  std::ofstream(dir.path() / "report.txt") << "x";
  const std::string base = winForm(dir.path());
  EXPECT_EQ(caseSensitiveFileExists(base + "\\report.txt"), FileCheck::exists);
  EXPECT_EQ(caseSensitiveFileExists(base + "\\Report.txt"), FileCheck::absent);
  // The parent folder cannot be listed, so the answer is error; absent is kept for a folder that
  // was read and lacks the exact name.
  EXPECT_EQ(caseSensitiveFileExists(base + "\\nowhere\\x"), FileCheck::error);
}

}  // namespace
