/*
 * Exercises ConfigDb against real database files in a temporary directory, covering schema
 * creation and upgrade, refused opens, key changes, config values and activity lists. One fixture
 * supplies the file path and a way to run SQL on the file through a separate connection, and a
 * derived fixture also opens the database before each test. Tests use that second connection to
 * set up states the class itself would not produce, such as an old version number or a missing
 * table, and then check what ConfigDb returns and logs.
 */
#include "platform/misc/config_db.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Timespan.h>
#include <gtest/gtest.h>

#include "platform/data/activity.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/wxsqlite3/database.h"
#include "platform/wxsqlite3/exception.h"
#include "platform/wxsqlite3/testing/temp_dir.h"

namespace Nelvor::Misc {
namespace {

using Data::Activity;

// The order matters: it is compared with the tables in the order of their rows in sqlite_master,
// so a new table must be added here at the place where it is created.
const std::vector<std::string> kTables = {"PEER",
                                          "GROUPTABLE",
                                          "PEERGROUP",
                                          "CONFIG",
                                          "ACTIVITY",
                                          "INVITATION",
                                          "REMOTEACCESSHISTORY",
                                          "MESSAGE",
                                          "IPAUTHLIST",
                                          "BLOCKEDPEERS",
                                          "REMOTEACCESSLIST",
                                          "VERSION",
                                          "GUESTUSER",
                                          "COMMENT_RECORDS",
                                          "TAG_RECORDS",
                                          "FAVORITE_LISTS",
                                          "FAVORITE_RECORD_DATA",
                                          "PATH_FILTERS",
                                          "SHORTURLS"};

// Each test gets a fresh fixture and so its own directory, which means no test sees another's
// profile.db.
class ConfigDbTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.File("profile.db"); }
  // Runs SQL on the file outside the object under test.
  void Raw(const std::string& key, const std::string& sql) {
    // The connection lives only for this call. The key must be the one the file currently has, or
    // the statement cannot run.
    wxSQLite3Database db;
    db.Open(Path(), key);
    db.ExecuteUpdate(sql);
  }
  hx::testing::TempDir dir_;
};

TEST_F(ConfigDbTest, NewFileGetsEveryTableAndEndsAtVersion2) {
  hx::testing::LogCapture log("UserManager");
  ConfigDb db;
  ASSERT_TRUE(db.openDB(Path(), "secret"));
  // A new file also passes through the version 1 to 2 step. That step logs its exception line once
  // here, yet the open succeeds and the version ends at 2 with status OK.
  std::string status, notes;
  EXPECT_EQ(db.getVersion(status, notes), 2);
  EXPECT_EQ(status, "OK");
  EXPECT_EQ(notes, "Updated");
  EXPECT_TRUE(log.Contains("Nelvor ConfigDB version is at 1"));
  EXPECT_EQ(log.Count("Config DB Exception updating to version 2..."), 1);
  // ConfigDb is closed first, so that the raw connection below looks at what was really written to
  // the file.
  db.closeDB();

  wxSQLite3Database raw;
  raw.Open(Path(), "secret");
  // The filter on sqlite_ names leaves out SQLite's own tables, such as sqlite_sequence, which
  // appears once a table uses AUTOINCREMENT.
  wxSQLite3ResultSet rs = raw.ExecuteQuery(
      "select name from sqlite_master where type='table' and name not like "
      "'sqlite_%' order by rowid;");
  std::vector<std::string> names;
  while (rs.NextRow()) names.push_back(rs.GetString(0));
  EXPECT_EQ(names, kTables);
  rs.Finalize();
  // One flag serves both calls: PASSWORD must set it to true and DESCRIPTION must set it back to
  // false.
  bool notNull = false;
  raw.GetMetaData("", "GROUPTABLE", "PASSWORD", nullptr, nullptr, &notNull);
  EXPECT_TRUE(notNull);
  raw.GetMetaData("", "GROUPTABLE", "DESCRIPTION", nullptr, nullptr, &notNull);
  EXPECT_FALSE(notNull);
}

TEST_F(ConfigDbTest, Version1FileGetsTheTypeColumnAndOldTablesGo) {
  {
    // The first open creates a complete version 2 file, which is then taken back to an older shape
    // by hand.
    ConfigDb db;
    ASSERT_TRUE(db.openDB(Path(), "k"));
  }
  // Make it look like a version-1 file made before TYPE existed, with the old tables.
  Raw("k", "DROP TABLE FAVORITE_LISTS;");
  Raw("k",
      "CREATE TABLE FAVORITE_LISTS (ID INTEGER PRIMARY KEY AUTOINCREMENT, NAME TEXT, "
      "PARENTID INTEGER);");
  // This row shows that the upgrade keeps existing data: it must come back with its id, name and
  // parent and with an empty type.
  Raw("k", "INSERT INTO FAVORITE_LISTS (NAME, PARENTID) VALUES ('old', -1);");
  Raw("k", "CREATE TABLE FAVORITE_RECORDS (A);");
  Raw("k", "CREATE TABLE FAVORITE_RECS (A);");
  // Setting the version back to 1 is what makes the next openDB run the upgrade; without it the
  // altered tables would be left alone.
  Raw("k", "UPDATE VERSION SET VERSIONID=1, NOTES='';");

  hx::testing::LogCapture log("UserManager");
  ConfigDb db;
  ASSERT_TRUE(db.openDB(Path(), "k"));
  EXPECT_TRUE(log.Contains("Nelvor ConfigDB version is at 1"));
  // Here the TYPE column is really missing, and the upgrade must run without the exception line
  // that a new file logs.
  EXPECT_FALSE(log.Contains("Config DB Exception updating to version 2..."));
  EXPECT_EQ(db.getFavoriteListsXML(""),
            "<favoritelists><favoritelist><id>1</id><name>old</name><parentid>-1</parentid>"
            "<type></type><count>0</count></favoritelist></favoritelists>");
  db.closeDB();
  wxSQLite3Database raw;
  raw.Open(Path(), "k");
  EXPECT_FALSE(raw.TableExists("FAVORITE_RECORDS"));
  EXPECT_FALSE(raw.TableExists("FAVORITE_RECS"));
}

TEST_F(ConfigDbTest, RefusedOpensLeaveTheDatabaseClosed) {
  {
    // The inner scope destroys this object, so the file exists with the key "right" and is no
    // longer in use when the refused opens begin.
    ConfigDb db;
    ASSERT_TRUE(db.openDB(Path(), "right"));
    db.setConfigValue("S", "N", "V");
  }
  ConfigDb db;
  try {
    // A wrong key is reported by an exception, while the unsuitable versions further down make
    // openDB return false. Both must leave the object closed.
    db.openDB(Path(), "wrong");
    FAIL() << "opened with a wrong key";
  } catch (const wxSQLite3Exception& e) {
    EXPECT_EQ(e.GetErrorCode(), 26);
  }
  EXPECT_FALSE(db.isOpen());
  EXPECT_EQ(db.getConfigValue("S", "N", "default"), "default");

  // A newer schema, and a VERSION table without its row.
  for (const char* change : {"UPDATE VERSION SET VERSIONID=3;", "DELETE FROM VERSION;"}) {
    // The changes build on each other in the same file. The UPDATE has to come first, because
    // after the DELETE there would be no row for it to change.
    Raw("right", change);
    EXPECT_FALSE(db.openDB(Path(), "right")) << change;
    EXPECT_FALSE(db.isOpen());
    // A refused open must not leave a usable handle behind, so a write has to fail as well.
    EXPECT_FALSE(db.activityAdd(
        std::make_shared<Activity>(Activity::LEVEL_INFO, Activity::SOURCE_SYSTEM, "x")));
  }
}

TEST_F(ConfigDbTest, ReKeyKeepsTheDataAndClosedDatabasesRefuse) {
  ConfigDb db;
  // Changing the key needs an open database.
  EXPECT_FALSE(db.reKey("x"));
  ASSERT_TRUE(db.openDB(Path(), "one"));
  db.setConfigValue("S", "N", "V");
  EXPECT_TRUE(db.reKey("two"));
  db.closeDB();
  // Opening with the new key and finding the old value shows that the content was re-encrypted and
  // not replaced.
  ASSERT_TRUE(db.openDB(Path(), "two"));
  EXPECT_EQ(db.getConfigValue("S", "N", ""), "V");
}

TEST(SQLLogCallbackTest, DescribesChanges) {
  EXPECT_EQ(SQLLogCallback::describe(18, "main", "CONFIG", 7),
            "SQL:INSERT row 7 in table CONFIG of database main");
  EXPECT_EQ(SQLLogCallback::describe(9, "main", "T", 1),
            "SQL:DELETE row 1 in table T of database main");
  // An operation code without a name gives a shorter text with just the row number, here 3.
  EXPECT_EQ(SQLLogCallback::describe(1, "main", "T", 3), "SQL:3 in table T of database main");
}

class OpenConfigDbTest : public ConfigDbTest {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so the tests below can take an open
  // database for granted.
  void SetUp() override { ASSERT_TRUE(db_.openDB(Path(), "k")); }
  ConfigDb db_;
};

TEST_F(OpenConfigDbTest, ConfigValuesInsertThenUpdate) {
  EXPECT_FALSE(db_.doesConfigExist("PROFILE", "NAME"));
  EXPECT_EQ(db_.getConfigValue("PROFILE", "NAME", "dflt"), "dflt");
  db_.setConfigValue("PROFILE", "NAME", "first");
  // The second call must replace the first value. Its apostrophe checks that the text is quoted
  // properly in the SQL.
  db_.setConfigValue("PROFILE", "NAME", "it's second");
  EXPECT_TRUE(db_.doesConfigExist("PROFILE", "NAME"));
  EXPECT_EQ(db_.getConfigValue("PROFILE", "NAME", "dflt"), "it's second");

  hx::testing::LogCapture log("UserManager");
  ConfigDb closed;
  EXPECT_EQ(closed.getConfigValue("PROFILE", "NAME", "dflt"), "dflt");
  EXPECT_FALSE(closed.doesConfigExist("PROFILE", "NAME"));
  closed.setConfigValue("a", "b", "c");
  // Compares the complete list, so each call on the closed object must log exactly one line, in
  // call order.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"getConfigValue called when DB is invalid!",
                                                   "doesConfigExist called when DB is invalid!",
                                                   "Setting Config Value when DB is invalid!"}));
}

std::string DaysAgo(int days, int extraHours = 0) {
  // Starts from the current time and subtracts: DaysAgo(7, 23) lies 191 hours back. The format
  // must be the one the DATE column uses.
  Poco::DateTime date;
  date -= Poco::Timespan(days, extraHours, 0, 0, 0);
  return Poco::DateTimeFormatter::format(date, Activity::kDateFormat);
}

TEST_F(OpenConfigDbTest, ActivitiesAreStoredListedAndDeleted) {
  auto activity = std::make_shared<Activity>(Activity::LEVEL_INFO, Activity::SOURCE_APPLICATION,
                                             "installed <b>app</b> & more");
  ASSERT_TRUE(db_.activityAdd(activity));
  // activityAdd writes the new row's id into the caller's object; in a fresh table that is 1.
  EXPECT_EQ(activity->getID(), 1);
  std::vector<std::shared_ptr<Activity>> all;
  ASSERT_TRUE(db_.activityCollectionGet(all));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->getID(), 1);
  EXPECT_EQ(all[0]->getDateDB(), activity->getDateDB());
  EXPECT_EQ(all[0]->getMessage(), "installed <b>app</b> & more");

  // The message is escaped in the XML like every other text.
  EXPECT_EQ(db_.activityCollectionGetXML(-1, 0, 0),
            "<activities><meta> <total>1</total></meta><activity><elapsed>few seconds ago\n"
            "</elapsed><source>4</source><level>2</level><id>1</id><message>installed "
            "&lt;b&gt;app&lt;/b&gt; &amp; more</message></activity></activities>");

  EXPECT_TRUE(db_.activityDelete(999));  // no such row: still a success
  EXPECT_TRUE(db_.activityDelete(1));
  EXPECT_TRUE(db_.activityDeleteAll());
  EXPECT_EQ(db_.activityCollectionGetXML(-1, 0, 0),
            "<activities><meta> <total>0</total></meta></activities>");
}

TEST_F(OpenConfigDbTest, ActivityListsPageFilterAndKeepTheLastWeek) {
  for (int i = 1; i <= 8; ++i) {
    // Eight rows of level 3 and source 4, one per day back. The extra "edge" row has source 1, so
    // it counts for the level query but not for the source query.
    Raw("k", "insert into ACTIVITY (DATE, LEVEL, SOURCE, MESSAGE) values ('" + DaysAgo(i) +
                 "', 3, 4, 'm" + std::to_string(i) + "');");
  }
  Raw("k", "insert into ACTIVITY (DATE, LEVEL, SOURCE, MESSAGE) values ('" + DaysAgo(7, 23) +
               "', 3, 1, 'edge');");
  auto count = [](const std::string& xml, const std::string& tag) {
    int n = 0;
    for (size_t p = xml.find(tag); p != std::string::npos; p = xml.find(tag, p + 1)) ++n;
    return n;
  };
  // Source 4, skip 2, at most 3: newest first, m1 and m2 are skipped and m3, m4 and m5 are listed.
  // The total still counts all 8 matching rows.
  const std::string page = db_.activityCollectionGetXML(4, 2, 3);
  EXPECT_NE(page.find("<total>8</total>"), std::string::npos);
  EXPECT_EQ(count(page, "<activity>"), 3);
  EXPECT_NE(page.find("<message>m3</message>"), std::string::npos);  // skips the two newest
  EXPECT_NE(page.find("<elapsed>3 days ago\n</elapsed>"), std::string::npos);

  // The total of 9 includes m8, although the one-week limit keeps it out of the listed entries.
  const std::string week = db_.activityCollectionGetXMLByLevel(3, 0, 0);
  EXPECT_NE(week.find("<total>9</total>"), std::string::npos);
  EXPECT_EQ(count(week, "<activity>"), 8);  // 1..7 days and 7 days 23 hours; not 8 days
  EXPECT_NE(week.find("<message>edge</message>"), std::string::npos);
  EXPECT_EQ(week.find("<message>m8</message>"), std::string::npos);
}

TEST_F(OpenConfigDbTest, ActivityDeleteReportsFailure) {
  // Dropping the table behind the open object makes each later statement on it fail.
  Raw("k", "DROP TABLE ACTIVITY;");
  EXPECT_FALSE(db_.activityDelete(1));
  EXPECT_FALSE(db_.activityDeleteAll());
  EXPECT_FALSE(db_.activityAdd(
      std::make_shared<Activity>(Activity::LEVEL_INFO, Activity::SOURCE_SYSTEM, "x")));
  // A failed query leaves out the meta part, which sets it apart from an empty table, where the
  // total is 0.
  EXPECT_EQ(db_.activityCollectionGetXML(-1, 0, 0), "<activities></activities>");
}

}  // namespace
}  // namespace Nelvor::Misc
