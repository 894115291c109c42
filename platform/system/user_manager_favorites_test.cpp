// The favourite operations through the user manager's queue on the real dispatcher, on a real
// profile database. Entries are written by a small entry builder of the test (path, order and
// the slash flag), so that the lists' contents and order can be read without files on disk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/data/favorite_record_manager.h"
#include "platform/misc/config_db.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/system/testing/user_manager_owner_fixture.h"
#include "platform/util/http.h"

namespace Nelvor::System {
namespace {

using testing::makeRequest;
using testing::setQuery;

std::string envelope(const std::string& type, int result, const std::string& message = "") {
  return Util::HTTP::getXMLResult(type, result, message);
}

class UserManagerFavoritesTest : public testing::UserManagerOwnerFixture {
 protected:
  void SetUp() override {
    UserManagerOwnerFixture::SetUp();
    Misc::ConfigDb::setFileEntryBuilder([](const std::string& path, int, int, int ordering,
                                           const std::string& filter, bool, bool slashes) {
      if (filter == "audio" && path.find(".mp3") == std::string::npos) return std::string();
      return "<e>" + path + ":" + std::to_string(ordering) + (slashes ? ":/" : "") + "</e>";
    });
  }
  void TearDown() override {
    Misc::ConfigDb::setFileEntryBuilder(nullptr);
    UserManagerOwnerFixture::TearDown();
  }
  Data::FavoriteRecordManager& favorites() { return *um_->getFavoriteRecordManager(); }
  int listId(const std::string& name) {
    int id = -1;
    return favorites().doesFavoriteListExist(name, id) ? id : -1;
  }
  std::string entries(int id) { return ask("getfavoritesinlist", "id=" + std::to_string(id)); }
  std::string guestAsk(const std::string& operation, const std::string& query) {
    auto request = makeRequest(operation, 70, 30, "g");
    setQuery(request, query);
    return exchange({request}, 1)["g"];
  }
};

TEST_F(UserManagerFavoritesTest, ListsAreMadeRenamedListedAndRemoved) {
  // A first listing makes the two default lists.
  const std::string first = ask("getallfavoritelists", "x=");
  const int def = listId("Default");
  const int playlist = listId("Default Playlist");
  ASSERT_GT(def, 0);
  ASSERT_GT(playlist, def);
  EXPECT_EQ(first, favorites().getFavoriteListsXML("all"));
  EXPECT_NE(first.find("<name>Default Playlist</name><parentid>-1</parentid><type>playlist"),
            std::string::npos);

  // "name" is decoded once more: A%2541 is AA; a "+" of the second decoding stays.
  const std::string aa = ask("addfavoritelist", "name=A%2541");
  EXPECT_EQ(aa, envelope("addfavoritelist", 1, std::to_string(listId("AA"))));
  const std::string ab = ask("addfavoritelist", "name=A%2BB&type=playlist");
  EXPECT_EQ(ab, envelope("addfavoritelist", 1, std::to_string(listId("A+B"))));
  {
    hx::testing::LogCapture log("UserManager");
    // A name that a playlist bears is taken.
    EXPECT_EQ(ask("addfavoritelist", "name=A%2BB"), envelope("addfavoritelist", 0));
    EXPECT_TRUE(log.Contains(
        "UserManager:Nelvor::System::UserManager::OnAddFavoriteList FavoriteList already exists "));
    EXPECT_EQ(ask("addfavoritelist", "type=x"), envelope("addfavoritelist", 0));
  }
  ASSERT_TRUE(favorites().addRecent("C:\\r.mp3"));

  // "favorites" lists the favourites lists without "Recent"; no type lists every one.
  const std::string all = ask("getallfavoritelists", "x=");
  EXPECT_NE(all.find("<name>Recent</name>"), std::string::npos);
  EXPECT_NE(all.find("<name>A+B</name>"), std::string::npos);
  const std::string favs = ask("getallfavoritelists", "type=favorites");
  EXPECT_EQ(favs, favorites().getFavoriteListsXML(""));
  EXPECT_EQ(favs.find("Recent"), std::string::npos);
  EXPECT_EQ(favs.find("playlist"), std::string::npos);
  EXPECT_EQ(ask("getallfavoritelists", "type=playlist"), favorites().getFavoriteListsXML("playlist"));

  const int id = listId("AA");
  EXPECT_EQ(ask("updatefavoritelist", "id=" + std::to_string(id) + "&name=B%2541"),
            envelope("updatefavoritelist", 1));
  EXPECT_EQ(listId("B%41"), id);
  EXPECT_EQ(ask("updatefavoritelist", "id=" + std::to_string(id)),
            envelope("updatefavoritelist", 0));
  EXPECT_EQ(ask("removefavoritelist", "id=" + std::to_string(id)),
            envelope("removefavoritelist", 1));
  EXPECT_EQ(listId("B%41"), -1);
  // A list that does not exist is removed all the same.
  EXPECT_EQ(ask("removefavoritelist", "id=999"), envelope("removefavoritelist", 1));
  EXPECT_EQ(ask("removefavoritelist", "x="), envelope("removefavoritelist", 0));
}

TEST_F(UserManagerFavoritesTest, RequestWithoutQueryTextGetsNoAnswer) {
  EXPECT_TRUE(unanswered("getallfavoritelists"));
  EXPECT_TRUE(unanswered("setfavorite"));
  EXPECT_EQ(listId("Default"), -1);
}

TEST_F(UserManagerFavoritesTest, GuestsGetTheEmptyAnswerAndNothingIsMade) {
  EXPECT_EQ(guestAsk("getallfavoritelists", ""), "<favoritelists></favoritelists>");
  EXPECT_EQ(guestAsk("setfavorite", "name=C%3A%5Ca.jpg"), envelope("setfavorite", 0));
  // Outside the open set the general gate refuses a guest before the handler sees it.
  EXPECT_EQ(guestAsk("replacefavoritelist", "id=1&count=0"),
            envelope("AuthenticationFailed", 0, "Bad Role"));
  EXPECT_EQ(guestAsk("getfavoritesinlist", "id=1"), envelope("AuthenticationFailed", 0, "Bad Role"));
  EXPECT_EQ(listId("Default"), -1);
  EXPECT_EQ(favorites().getFavoriteListsXML("all"), "<favoritelists></favoritelists>");
}

TEST_F(UserManagerFavoritesTest, SetUnsetAndReorderEntries) {
  // Without "id" the entry goes to "Default", made on the way; without "order" at the end.
  EXPECT_EQ(ask("setfavorite", "name=C%3A%5Ca.mp3"), envelope("setfavorite", 1));
  const int def = listId("Default");
  ASSERT_GT(def, 0);
  const std::string in = "&id=" + std::to_string(def);
  EXPECT_EQ(ask("setfavorite", "name=C%3A%5Cb.jpg" + in), envelope("setfavorite", 1));
  EXPECT_EQ(ask("setfavorite", "name=C%3A%5Ca.mp3" + in), envelope("setfavorite", 0, "duplicate"));
  EXPECT_EQ(ask("setfavorite", "name=" + in), envelope("setfavorite", 0, "duplicate"));
  EXPECT_EQ(ask("setfavorite", "id=1"), envelope("setfavorite", 0));
  EXPECT_EQ(entries(def), "<entries><e>C:\\a.mp3:0</e><e>C:\\b.jpg:1</e></entries>");

  // The filter and the slash flag reach the list.
  EXPECT_EQ(ask("getfavoritesinlist", "id=" + std::to_string(def) + "&filter=audio&hx=1"),
            "<entries><e>C:\\a.mp3:0:/</e></entries>");
  EXPECT_EQ(ask("getfavoritesinlist", "id=abc"), "<entries></entries>");

  EXPECT_EQ(ask("updatefavoriteorder", "name=C%3A%5Cb.jpg&order=0" + in),
            envelope("updatefavoriteorder", 1));
  EXPECT_EQ(entries(def), "<entries><e>C:\\b.jpg:0</e><e>C:\\a.mp3:1</e></entries>");
  EXPECT_EQ(ask("updatefavoriteorder", "name=C%3A%5Cnone&order=0" + in),
            envelope("updatefavoriteorder", 0));

  EXPECT_EQ(ask("unsetfavorite", "name=C%3A%5Cb.jpg" + in), envelope("unsetfavorite", 1));
  EXPECT_EQ(entries(def), "<entries><e>C:\\a.mp3:0</e></entries>");
  EXPECT_EQ(ask("unsetfavorite", "name=C%3A%5Cb.jpg"), envelope("unsetfavorite", 0));

  // An id of no list is taken as given.
  EXPECT_EQ(ask("setfavorite", "name=C%3A%5Cz&id=77&order=5"), envelope("setfavorite", 1));
  EXPECT_TRUE(favorites().doesFavoriteExist(77, "C:\\z"));
}

TEST_F(UserManagerFavoritesTest, ReplaceListChangesItOnlyWhenEveryNameIsThere) {
  int id = -1;
  ASSERT_TRUE(favorites().addFavoriteList("Mine", "", id));
  const std::string list = "id=" + std::to_string(id);
  ASSERT_TRUE(favorites().setFavorite(id, "C:\\old", 0));

  // A body without "name2" leaves the list as it was.
  EXPECT_EQ(ask("replacefavoritelist", list + "&count=2", "name1=C%3A%5Cx"),
            envelope("replacefavoritelist", 0));
  EXPECT_EQ(entries(id), "<entries><e>C:\\old:0</e></entries>");

  // Empty names and repeats are skipped.
  EXPECT_EQ(ask("replacefavoritelist", list + "&count=4",
                "name1=C%3A%5Cx&name2=&name3=C%3A%5Cy&name4=C%3A%5Cx"),
            envelope("replacefavoritelist", 1));
  EXPECT_EQ(entries(id), "<entries><e>C:\\x:0</e><e>C:\\y:1</e></entries>");

  // "addonly" of exactly "1" keeps what is there.
  EXPECT_EQ(ask("replacefavoritelist", list + "&count=2&addonly=1", "name1=C%3A%5Cy&name2=C%3A%5Cz"),
            envelope("replacefavoritelist", 1));
  EXPECT_EQ(entries(id), "<entries><e>C:\\x:0</e><e>C:\\y:1</e><e>C:\\z:2</e></entries>");

  EXPECT_EQ(ask("replacefavoritelist", list + "&count=0&addonly=yes"),
            envelope("replacefavoritelist", 1));
  EXPECT_EQ(entries(id), "<entries></entries>");
}

TEST_F(UserManagerFavoritesTest, NamedListsAreReadAndCleared) {
  ASSERT_TRUE(favorites().addRecent("C:\\one.mp3"));
  ASSERT_TRUE(favorites().addRecent("C:\\two.jpg"));
  EXPECT_EQ(ask("getfavoritesinnamedlist", "name=Recent"),
            favorites().getFavoriteRecordsXML("Recent", ""));
  EXPECT_NE(ask("getfavoritesinnamedlist", "name=Recent").find("C:\\one.mp3"), std::string::npos);
  EXPECT_EQ(ask("getfavoritesinnamedlist", "name=Recent&filter=audio"),
            favorites().getFavoriteRecordsXML("Recent", "audio"));
  EXPECT_EQ(ask("getfavoritesinnamedlist", "x="), "<entries></entries>");

  // Another name reads its own list.
  int mine = -1;
  ASSERT_TRUE(favorites().addFavoriteList("Mine", "", mine));
  ASSERT_TRUE(favorites().setFavorite(mine, "C:\\m", 0));
  EXPECT_EQ(ask("getfavoritesinnamedlist", "name=Mine"), "<entries><e>C:\\m:0</e></entries>");

  EXPECT_EQ(ask("clearfavoritesinnamedlist", "name=Recent"),
            envelope("clearfavoritesinnamedlist", 1));
  EXPECT_EQ(ask("getfavoritesinnamedlist", "name=Recent"), "<entries></entries>");
  EXPECT_EQ(ask("clearfavoritesinnamedlist", "name=Nothing"),
            envelope("clearfavoritesinnamedlist", 0));
  EXPECT_EQ(ask("clearfavoritesinnamedlist", "x="), envelope("clearfavoritesinnamedlist", 0));
}

}  // namespace
}  // namespace Nelvor::System
