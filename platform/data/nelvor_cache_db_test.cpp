/*
 * Runs the folder cache against real database files in a temporary folder and looks at the result
 * from two sides: through the class's own operations, and through a second connection that sends
 * raw SQL to the same file. The raw side also prepares states the operations do not produce, such
 * as an older schema, an unknown version number or a lock held by another connection. The cases go
 * from creation and upgrade through images and metadata to a locked file and one that cannot be
 * opened.
 */
#include "platform/data/nelvor_cache_db.h"

#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/data/raw_data.h"
#include "platform/data/variant.h"
#include "platform/wxsqlite3/database.h"
#include "platform/wxsqlite3/exception.h"
#include "platform/wxsqlite3/result_set.h"

namespace Nelvor::Data {
namespace {

std::shared_ptr<RawData> bytes(const std::string& text) {
  return std::make_shared<RawData>(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                   true);
}

std::string text(const RawData& data) {
  // The byte count ends the string, not a terminator, so a comparison covers the whole blob.
  return std::string(reinterpret_cast<const char*>(data.getRawData()), data.getTotalBytes());
}

// Raw SQL on the file through a connection of its own.
class RawSql {
 public:
  explicit RawSql(const std::string& file) { db_.Open(file, ""); }
  // 0 on success.
  int exec(const std::string& sql) {
    try {
      std::string::size_type start = 0;
      // Cuts at every semicolon, also one inside a quoted value, so statements passed here must
      // not contain any in their text. "DROP TABLE IF EXISTS METADATA; DROP TABLE IF EXISTS
      // VERSION;" gives a piece ending before index 29 and one starting at 30; the next start
      // equals the size and ends the loop. The first statement that throws stops the rest.
      while (start < sql.size()) {
        std::string::size_type end = sql.find(';', start);
        if (end == std::string::npos) end = sql.size();
        std::string one = sql.substr(start, end - start);
        if (one.find_first_not_of(" ") != std::string::npos) db_.ExecuteUpdate(one);
        start = end + 1;
      }
      return 0;
    } catch (const wxSQLite3Exception&) {
      return 1;
    }
  }
  std::string one(const std::string& sql) {
    wxSQLite3ResultSet rows = db_.ExecuteQuery(sql);
    return rows.NextRow() ? rows.GetAsString(0) : "<none>";
  }

 private:
  wxSQLite3Database db_;
};

class NelvorCacheDBTest : public ::testing::Test {
 protected:
  // Only a path: nothing creates the folder here, so a test that needs it before the cache object
  // exists has to create it.
  std::string folder() { return Poco::Path(dir_.path(), "media").toString(); }
  std::string file() { return Poco::Path(folder(), "nelvor.db").toString(); }
  // Removes the whole tree when the fixture goes, which is after the databases local to a test
  // body have closed their files.
  Poco::TemporaryFile dir_;
};

TEST_F(NelvorCacheDBTest, CreatesFolderTablesAndVersion) {
  std::string nested = Poco::Path(folder(), "a/b").toString();
  NelvorCacheDB db(nested + "/");
  EXPECT_TRUE(Poco::File(Poco::Path(nested, "nelvor.db").toString()).exists());
  RawSql sql(Poco::Path(nested, "nelvor.db").toString());
  EXPECT_EQ(sql.one("SELECT VERSIONID || '|' || STATUS || '|' || NOTES FROM VERSION"), "3|OK|");
  EXPECT_EQ(sql.one("SELECT sql FROM sqlite_master WHERE name = 'THUMBNAIL'"),
            "CREATE TABLE THUMBNAIL (IMAGEPATH TEXT PRIMARY KEY, THUMBIMAGE BLOB, SIZE integer, "
            "MODIFIED TEXT)");
  EXPECT_EQ(sql.one("SELECT sql FROM sqlite_master WHERE name = 'SLIDEIMAGE'"),
            "CREATE TABLE SLIDEIMAGE (IMAGEPATH TEXT PRIMARY KEY, SLIDE BLOB, SIZE integer, "
            "MODIFIED TEXT)");
  // The three content tables and VERSION.
  EXPECT_EQ(sql.one("SELECT count(*) FROM sqlite_master WHERE type = 'table'"), "4");
  EXPECT_EQ(sql.one("SELECT sql FROM sqlite_master WHERE name = 'METADATA'"),
            "CREATE TABLE METADATA (PATH TEXT PRIMARY KEY, TITLE TEXT, ARTIST TEXT, ALBUM TEXT, "
            "TRACK TEXT, YEAR TEXT, GENRE TEXT, COMMENT TEXT, DESCRIPTION TEXT, COPYRIGHT TEXT, "
            "DURATION TEXT, RATING TEXT, TYPE TEXT, EXTENSION TEXT, MODIFIED TEXT, DRM TEXT)");
  // The constructor has already built the schema checked above, so this call meets a file at
  // version 3 and must accept it as it is.
  EXPECT_TRUE(db.initDB());
}

TEST_F(NelvorCacheDBTest, UpgradesOlderFiles) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    // The raw connection opens the file before any cache object could have made its folder.
    Poco::File(folder()).createDirectories();
    {
      // The inner block closes this connection before the cache opens the file. The second pass
      // finds the file the first one upgraded, so both tables are dropped and rebuilt in the old
      // form, without the DRM column.
      RawSql sql(file());
      sql.exec("DROP TABLE IF EXISTS METADATA; DROP TABLE IF EXISTS VERSION;");
      sql.exec(
          "CREATE TABLE METADATA (PATH TEXT PRIMARY KEY, TITLE TEXT, ARTIST TEXT, ALBUM TEXT, "
          "TRACK TEXT, YEAR TEXT, GENRE TEXT, COMMENT TEXT, DESCRIPTION TEXT, COPYRIGHT TEXT, "
          "DURATION TEXT, RATING TEXT, TYPE TEXT, EXTENSION TEXT, MODIFIED TEXT)");
      sql.exec("INSERT INTO METADATA (PATH, TITLE) VALUES ('old.mp3', 'Old')");
      sql.exec("CREATE TABLE VERSION (VERSIONID INTEGER PRIMARY KEY, STATUS TEXT, NOTES TEXT)");
      sql.exec("INSERT INTO VERSION VALUES (" + std::to_string(version) + ", 'OK', '')");
    }
    NelvorCacheDB db(folder());
    EXPECT_TRUE(db.initDB());
    RawSql sql(file());
    EXPECT_EQ(sql.one("SELECT VERSIONID || '|' || STATUS || '|' || NOTES FROM VERSION"),
              "3|OK|Updated");
    // The old row must survive the upgrade, with the added column reading as empty.
    EXPECT_EQ(sql.one("SELECT DRM FROM METADATA WHERE PATH = 'old.mp3'"), "");
    VariantRow row;
    std::string type, ext, modified;
    ASSERT_TRUE(db.getMediaMetaData("old.mp3", row, type, ext, modified));
    EXPECT_EQ(row["TITLE"].getString(), "Old");
  }
  // A version the class does not know is left alone.
  { RawSql(file()).exec("UPDATE VERSION SET VERSIONID = 7"); }
  NelvorCacheDB db(folder());
  // Only the version check fails; the tables from the passes above are still there and usable.
  EXPECT_FALSE(db.initDB());
  EXPECT_TRUE(db.addThumbImage("x.jpg", bytes("x"), ""));
}

TEST_F(NelvorCacheDBTest, ImagesAddGetPresentDelete) {
  NelvorCacheDB db(folder());
  // The apostrophe would end a quoted SQL literal early if the key were put into a statement
  // unescaped.
  const std::string key = "O'Brien.jpg_600x600";
  EXPECT_EQ(db.getThumbImage(key), nullptr);
  ASSERT_TRUE(db.addThumbImage(key, bytes("first"), "2024-01-02 03:04:05"));
  EXPECT_FALSE(db.addThumbImage(key, bytes("second"), "2024-01-02 03:04:05"));  // no replace
  EXPECT_EQ(text(*db.getThumbImage(key)), "first");
  // For thumbnails an empty time asks for the key alone, unlike the slide check below.
  EXPECT_TRUE(db.isThumbPresent(key, ""));
  EXPECT_TRUE(db.isThumbPresent(key, "2024-01-02 03:04:05"));
  EXPECT_FALSE(db.isThumbPresent(key, "2024-01-02 03:04:06"));
  db.deleteThumbImage(key);
  EXPECT_FALSE(db.isThumbPresent(key, ""));
  ASSERT_TRUE(db.addThumbImage(key, bytes("second"), ""));
  EXPECT_EQ(text(*db.getThumbImage(key)), "second");
  RawSql sql(file());
  // Six bytes for "second": the row holds the size of the new image, not of the deleted one.
  EXPECT_EQ(sql.one("SELECT SIZE FROM THUMBNAIL"), "6");

  ASSERT_TRUE(db.addSlideImage("a.jpg_2048x1536", bytes("slide"), "2024-01-02 03:04:05"));
  EXPECT_FALSE(db.isSlidePresent("a.jpg_2048x1536", ""));  // empty matches only empty
  EXPECT_TRUE(db.isSlidePresent("a.jpg_2048x1536", "2024-01-02 03:04:05"));
  EXPECT_EQ(text(*db.getSlideImage("a.jpg_2048x1536")), "slide");
  db.deleteSlideImage("a.jpg_2048x1536");
  EXPECT_EQ(db.getSlideImage("a.jpg_2048x1536"), nullptr);
  // Deleting an absent key passes without an exception.
  db.deleteSlideImage("never there");
}

TEST_F(NelvorCacheDBTest, Metadata) {
  NelvorCacheDB db(folder());
  VariantRow row;
  row["TITLE"] = VariantField(std::string("It's a song"));
  row["OTHER"] = VariantField(std::string("ignored"));
  ASSERT_TRUE(db.addMediaMetaData("O'Brien.mp3", row, "audio", "mp3", "2024-05-06 07:08:09"));
  EXPECT_FALSE(db.addMediaMetaData("O'Brien.mp3", row, "audio", "mp3", ""));
  EXPECT_TRUE(db.isMediaMetaDataPresent("O'Brien.mp3", "2024-05-06 07:08:09"));
  EXPECT_FALSE(db.isMediaMetaDataPresent("O'Brien.mp3", ""));
  VariantRow back;
  back["KEEP"] = VariantField(std::string("kept"));
  std::string type, ext, modified;
  ASSERT_TRUE(db.getMediaMetaData("O'Brien.mp3", back, type, ext, modified));
  EXPECT_EQ(back["PATH"].getString(), "O'Brien.mp3");
  EXPECT_EQ(back["TITLE"].getString(), "It's a song");
  EXPECT_EQ(back["DRM"].getString(), "");
  EXPECT_EQ(back["KEEP"].getString(), "kept");
  EXPECT_FALSE(back.hasField("OTHER"));
  // The table has 16 columns; TYPE, EXTENSION and MODIFIED come back through their own parameters,
  // which leaves 13 fields, and KEEP makes 14. A read therefore adds to the row it is given and
  // does not clear it.
  EXPECT_EQ(back.getNumFields(), 14);
  EXPECT_EQ(type, "audio");
  EXPECT_EQ(ext, "mp3");
  EXPECT_EQ(modified, "2024-05-06 07:08:09");
  db.deleteMediaMetaData("O'Brien.mp3");
  EXPECT_FALSE(db.getMediaMetaData("O'Brien.mp3", back, type, ext, modified));
}

TEST_F(NelvorCacheDBTest, LockedFileFailsAtOnce) {
  NelvorCacheDB db(folder());
  RawSql other(file());
  // An exclusive transaction on a second connection keeps the cache from reading as well as
  // writing.
  ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), 0);
  EXPECT_FALSE(db.addThumbImage("a.jpg", bytes("x"), ""));
  EXPECT_FALSE(db.isThumbPresent("a.jpg", ""));
  other.exec("ROLLBACK");
  // A present key is refused, so this success also shows that the failed attempt left no row.
  EXPECT_TRUE(db.addThumbImage("a.jpg", bytes("x"), ""));
}

TEST_F(NelvorCacheDBTest, UnopenedFileFailsSoft) {
  Poco::File(folder()).createDirectories();
  Poco::File(file()).createDirectories();  // a folder where the file should be
  // Construction must not throw although the database cannot be opened; each later call then
  // reports failure by its own result.
  NelvorCacheDB db(folder());
  EXPECT_FALSE(db.initDB());
  EXPECT_FALSE(db.addThumbImage("a", bytes("x"), ""));
  EXPECT_EQ(db.getThumbImage("a"), nullptr);
  db.deleteThumbImage("a");
}

}  // namespace
}  // namespace Nelvor::Data
