/*
 * Runs the favourite operations against a real profile database from the fixture and compares the
 * XML, counts and ids they return. A replacement entry builder prints each path with its ordering,
 * which makes the stored order visible in the listings. Later tests remove the log-in or drop a
 * table to check the empty answers, the thrown text and the logged error.
 */
#include "platform/data/favorite_record_manager.h"

#include <gtest/gtest.h>

#include "platform/data/favorite_list_record.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/misc/testing/profile_fixture.h"
#include "platform/wxsqlite3/database.h"

namespace Nelvor::Data {
namespace {

// Each test starts with a new fixture object, so lists created in one test are made through its
// own favorites_ member and set-up.
class FavoritesTest : public hx::testing::ProfileFixture {
 protected:
  void SetUp() override {
    ProfileFixture::SetUp();
    // Entries are listed by path, with their ordering, so the tests can read the order.
    Misc::ConfigDb::setFileEntryBuilder([](const std::string& path, int, int, int ordering,
                                           const std::string& filter, bool notPlaylist, bool) {
      // An empty string drops the entry from the listing, which is how the filter takes effect.
      if (filter == "audio" && path.find(".mp3") == std::string::npos) return std::string();
      return "<e>" + path + ":" + std::to_string(ordering) + (notPlaylist ? "" : ":p") + "</e>";
    });
  }
  void TearDown() override {
    // The builder is static state of ConfigDb and would otherwise carry over into tests outside
    // this fixture.
    Misc::ConfigDb::setFileEntryBuilder(nullptr);
    ProfileFixture::TearDown();
  }
  int NewList(const std::string& name, const std::string& type = "") {
    int id = 0;
    EXPECT_TRUE(favorites_.addFavoriteList(name, type, id));
    return id;
  }
  FavoriteRecordManager favorites_;
};

TEST_F(FavoritesTest, ListsByTypeNewestFirstWithEscapedTexts) {
  const int recent = NewList("Recent");
  const int plain = NewList("Music & <more>");
  const int playlist = NewList("Default Playlist", "playlist");
  const int odd = NewList("odd", "x&y");
  favorites_.setFavorite(plain, "C:\\a.mp3", 0);
  EXPECT_EQ(favorites_.getFavoriteListsXML("playlist"),
            "<favoritelists><favoritelist><id>" + std::to_string(playlist) +
                "</id><name>Default Playlist</name><parentid>-1</parentid><type>playlist</type>"
                "<count>0</count></favoritelist></favoritelists>");
  // Recent has an empty type too, yet it is absent here: asking for "" leaves that list out.
  EXPECT_EQ(favorites_.getFavoriteListsXML(""),
            "<favoritelists><favoritelist><id>" + std::to_string(plain) +
                "</id><name>Music &amp; &lt;more&gt;</name><parentid>-1</parentid><type></type>"
                "<count>1</count></favoritelist></favoritelists>");
  const std::string all = favorites_.getFavoriteListsXML("all");
  // odd was created last and Recent first, so this order shows the newest list coming first.
  EXPECT_LT(all.find("<name>odd</name>"), all.find("<name>Recent</name>"));
  EXPECT_NE(all.find("<type>x&amp;y</type>"), std::string::npos);  // the type is escaped too
  EXPECT_EQ(favorites_.getFavoriteListType(playlist), "playlist");
  EXPECT_EQ(favorites_.getFavoriteListType(999), "");
  (void)recent;
  (void)odd;
  EXPECT_EQ(FavoriteListRecord(3, "a&b", -1).toXML(),
            "<favoritelistrec><id>3</id><name>a&amp;b</name><parentid>-1</parentid>"
            "</favoritelistrec>");
}

TEST_F(FavoritesTest, OrderingSetUnsetAndMove) {
  const int list = NewList("Default");
  EXPECT_TRUE(favorites_.setFavorite(list, "a", 0));
  EXPECT_TRUE(favorites_.setFavorite(list, "b", 0));
  EXPECT_TRUE(favorites_.setFavorite(list, "c", 0));
  // All three were added with ordering 0 but received 0, 1 and 2: passing 0 appends to the end.
  EXPECT_EQ(favorites_.getFavoriteRecordsXML(list, "", false),
            "<entries><e>a:0</e><e>b:1</e><e>c:2</e></entries>");
  EXPECT_TRUE(favorites_.unsetFavorite(list, "b"));
  // Removing b closes the gap, so c moves from 1 to 0 + 1 = 1's place behind a and orderings stay
  // consecutive.
  EXPECT_EQ(favorites_.getFavoriteRecordsXML(list, "", false),
            "<entries><e>a:0</e><e>c:1</e></entries>");
  favorites_.setFavorite(list, "d", 0);
  favorites_.setFavorite(list, "e", 0);  // orderings a0 c1 d2 e3
  // Moving e from 3 to 1 pushes c from 1 to 2 and d from 2 to 3; a stays at 0.
  EXPECT_TRUE(favorites_.updateFavoriteOrder(list, "e", 1));
  EXPECT_EQ(favorites_.getFavoriteRecordsXML(list, "", false),
            "<entries><e>a:0</e><e>e:1</e><e>c:2</e><e>d:3</e></entries>");
  EXPECT_FALSE(favorites_.updateFavoriteOrder(list, "zzz", 0));
  EXPECT_TRUE(favorites_.setFavorite(list, "f", 5));
  // Four entries plus f make five; the requested ordering of 5 does not affect the count.
  EXPECT_EQ(favorites_.getFavoriteRecordsCount(list), 5);
  EXPECT_TRUE(favorites_.doesFavoriteExist(list, "f"));
  EXPECT_TRUE(favorites_.updateFavoriteList(list, "Renamed"));
  int id = 0;
  EXPECT_TRUE(favorites_.doesFavoriteListExist("Renamed", id));
  EXPECT_EQ(id, list);
  EXPECT_TRUE(favorites_.deleteFavoriteList(list));
  EXPECT_FALSE(favorites_.doesFavoriteListExist("Renamed", id));
  // A failed lookup overwrites id with -1, so the earlier value does not survive.
  EXPECT_EQ(id, -1);
  EXPECT_EQ(favorites_.getFavoriteRecordsCount(list), 0);  // the entries went with the list
}

TEST_F(FavoritesTest, NamedListIsReadByItsName) {
  const int recent = NewList("Recent");
  const int music = NewList("Music");
  const int playlist = NewList("Mix", "playlist");
  favorites_.setFavorite(recent, "r.mp3", 0);
  favorites_.setFavorite(music, "m1.mp3", 0);
  favorites_.setFavorite(music, "m2.txt", 0);
  favorites_.setFavorite(playlist, "p.mp3", 0);
  EXPECT_EQ(favorites_.getFavoriteRecordsXML("Music", ""),
            "<entries><e>m1.mp3:0</e><e>m2.txt:1</e></entries>");
  // m2.txt is hidden by the filter, while m1.mp3 keeps its stored ordering.
  EXPECT_EQ(favorites_.getFavoriteRecordsXML("Music", "audio"),
            "<entries><e>m1.mp3:0</e></entries>");
  // The :p suffix shows that the builder was told this list is a playlist.
  EXPECT_EQ(favorites_.getFavoriteRecordsXML("Mix", ""), "<entries><e>p.mp3:0:p</e></entries>");
  EXPECT_EQ(favorites_.getFavoriteRecordsXML("Nope", ""), "<entries></entries>");
  EXPECT_TRUE(favorites_.clearFavorites("Music"));
  EXPECT_FALSE(favorites_.clearFavorites("Nope"));
  EXPECT_EQ(favorites_.getFavoriteRecordsCount(music), 0);
}

TEST_F(FavoritesTest, RecentKeepsTheTwentyNewestAndSkipsStreamSegments) {
  EXPECT_FALSE(favorites_.addRecent("C:\\video\\index.m3u8"));
  EXPECT_FALSE(favorites_.addRecent("C:\\video\\seg1.ts"));
  // One path more than the limit: the 21st insertion pushes out p1, the oldest, and the count
  // stays at 20.
  for (int i = 1; i <= 21; ++i) EXPECT_TRUE(favorites_.addRecent("p" + std::to_string(i)));
  int recent = -1;
  ASSERT_TRUE(favorites_.doesFavoriteListExist("Recent", recent));
  EXPECT_EQ(favorites_.getFavoriteRecordsCount(recent), 20);
  EXPECT_FALSE(favorites_.doesFavoriteExist(recent, "p1"));
  // p2 to p21 are stored at this point. Taking p5 out leaves orderings 0 to 18, so it comes back
  // at 19.
  EXPECT_TRUE(favorites_.addRecent("p5"));  // moves to the end
  const std::string xml = favorites_.getFavoriteRecordsXML(recent, "", false);
  // The last p5 entry must start exactly where the closing text of that length begins, which
  // proves both its final position and its ordering of 19.
  EXPECT_EQ(xml.rfind("<e>p5:"), xml.size() - std::string("<e>p5:19</e></entries>").size());
  EXPECT_EQ(favorites_.getFavoriteRecordsCount(recent), 20);
}

TEST_F(FavoritesTest, NothingWithoutAProfile) {
  LogOut();
  int id = 0;
  EXPECT_FALSE(favorites_.addFavoriteList("x", "", id));
  EXPECT_EQ(favorites_.getFavoriteListsXML("all"), "<favoritelists></favoritelists>");
  EXPECT_EQ(favorites_.getFavoriteRecordsXML("Recent", ""), "<entries></entries>");
  // The count has no log-in test of its own; it gives 0 because the database is closed.
  EXPECT_EQ(favorites_.getFavoriteRecordsCount(1), 0);
  // The thrown object is a plain const char*, so it is caught by that type and not as
  // std::exception. Catching it by hand also allows its text to be compared.
  try {
    favorites_.addRecent("C:\\x");
    FAIL() << "no throw";
  } catch (const char* text) {
    EXPECT_STREQ(text, "Error, cannot add favorites");
  }
}

TEST_F(FavoritesTest, SqlFailuresAreLoggedWithTheOperationName) {
  {
    // A second connection drops the table behind the manager's back. The inner scope destroys it
    // before the manager's own connection is used again.
    wxSQLite3Database raw;
    raw.Open(dir_.File("profile.db"), "profile password");
    raw.ExecuteUpdate("DROP TABLE FAVORITE_LISTS;");
  }
  hx::testing::LogCapture log("UserManager");
  int id = 7;
  EXPECT_FALSE(favorites_.addFavoriteList("x", "", id));
  // A failed insertion must leave the caller's id as it was.
  EXPECT_EQ(id, 7);
  // Checked before the listing below, which would hit the missing table as well.
  ASSERT_EQ(log.Lines().size(), 1u);
  // Matching at position 0 pins the operation name and error code but leaves SQLite's own message
  // open.
  EXPECT_EQ(log.Lines()[0].rfind("Nelvor::Misc::ConfigDb::addFavoriteList:SQLITE_ERROR[]: ", 0),
            0u);
  // A failed query gives the same empty element as a missing log-in, so callers cannot tell the
  // two apart from the XML.
  EXPECT_EQ(favorites_.getFavoriteListsXML("all"), "<favoritelists></favoritelists>");
}

}  // namespace
}  // namespace Nelvor::Data
