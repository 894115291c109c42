// The listing road with the real pieces: a profile logged in through the one user manager, with
// a path filter and a sync folder; the real root list switched off and then on; a temporary
// tree listed page by page, by position and as folders; its favourites listed by the profile's
// data stores through the file listings' entry writer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "platform/data/favorite_record_manager.h"
#include "platform/data/profile_manager.h"
#include "platform/data/testing/app_root_fixture.h"
#include "platform/misc/singletons.h"
#include "platform/system/root_list_manager.h"
#include "platform/system/testing_singleton_session.h"
#include "platform/system/user_manager.h"
#include "platform/util/file_listing.h"
#include "platform/util/path.h"

#ifndef _WIN32
namespace Nelvor::Util {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names(const std::string& xml) {
  std::vector<std::string> out;
  const std::regex name("<name>([^<]*)</name>");
  for (std::sregex_iterator it(xml.begin(), xml.end(), name), end; it != end; ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

class ListingRoadTest : public hx::testing::AppRootFixture {
 protected:
  void TearDown() override {
    Nelvor::RootListManager()->enableRoots(false);
    AppRootFixture::TearDown();
  }
  System::testing::SingletonSession session_;
};

TEST_F(ListingRoadTest, LoggedInProfileBrowsesItsTreeAndFavourites) {
  const fs::path tree = dir_.path() / "shared";
  for (const char* folder : {"Photos", "music", "private", "Zeta"}) {
    fs::create_directories(tree / folder);
  }
  for (const char* file : {"a.txt", "B.jpg", "c.mp3", "d.doc", "E.txt", "notes.bak"}) {
    std::ofstream(tree / file) << file;
  }
  const std::string treeText = convertPathToNative(tree.string());
  const std::string syncText = convertPathToNative((dir_.path() / "sync").string());
  fs::create_directories(dir_.path() / "sync");

  makeProfile("road", "k3y");
  withProfileDb("road", "k3y", [](Misc::ConfigDb& db) {
    db.addPathFilter("\\private");  // stored as a path: its backslash is taken literally
    db.addPathFilter(".bak$");
  });
  System::UserManager* users = Nelvor::UserManager();
  Data::ProfileManager* profiles = users->getProfileManager();
  std::string message;
  ASSERT_TRUE(profiles->loginProfile("road", "k3y", root_, false, message)) << message;
  profiles->setNelvorSyncDir(syncText);

  // Roots off: the whole tree but the filtered entries, page by page.
  System::RootListManager* roots = Nelvor::RootListManager();
  roots->enableRoots(false);
  std::vector<std::string> paged;
  for (int start = 0; start < 10; start += 3) {
    const std::string page = getFileListXML(treeText, start, 3, "", "", 0, 1, 1, 0, false);
    EXPECT_NE(page.find("<total>8</total>"), std::string::npos) << page;
    for (const auto& name : names(page)) paged.push_back(name);
  }
  EXPECT_EQ(paged, (std::vector<std::string>{"music", "Photos", "Zeta", "a.txt", "B.jpg", "c.mp3",
                                             "d.doc", "E.txt"}));
  EXPECT_EQ(getFileListXML(treeText + "\\private", 0, -1, "", "", 0, 1, 1, 0, false),
            "<entries></entries>");
  EXPECT_EQ(getFileListPosXML(treeText, "", "c.mp3"),
            "<entries><meta> <total>8</total><index>5</index></meta>\n</entries>");
  EXPECT_EQ(names(getDirectoryListXML(treeText)),
            (std::vector<std::string>{"music", "Photos", "Zeta"}));
  EXPECT_NE(getFileListXML("", 0, -1, "", "", 0, 1, 1, 0, false)
                .find("<path>" + syncText + "</path><dirpath>" + syncText +
                      "</dirpath><name>Synced Files</name>"),
            std::string::npos);
  EXPECT_NE(getFileListXML("SYNCEDFILES", 0, -1, "", "", 0, 1, 1, 0, false)
                .find("<realpath>" + syncText + "</realpath>"),
            std::string::npos);

  // Roots on: the tree is reachable only as a shared root, and the top level lists the roots.
  ASSERT_EQ(roots->rootPathAdd(treeText, false, false, "Shared"), 1);
  roots->enableRoots(true);
  EXPECT_EQ(names(getFileListXML("", 0, -1, "", "", 0, 1, 1, 0, false)),
            (std::vector<std::string>{"Shared", "Synced Files"}));
  const std::string rootPage = getFileListXML(treeText, 0, 2, "", "", 0, 1, 1, 0, false);
  EXPECT_NE(rootPage.find("<parentpath></parentpath>"), std::string::npos);
  EXPECT_EQ(names(rootPage), (std::vector<std::string>{"music", "Photos"}));
  EXPECT_EQ(
      getFileListXML(convertPathToNative(dir_.path().string()), 0, -1, "", "", 0, 1, 1, 0, false),
      "<entries></entries>");
  EXPECT_EQ(names(getDirectoryListXML("")), (std::vector<std::string>{"Shared", "Synced Files"}));

  // Favourites: the data stores write each entry with the listings' entry writer.
  Data::FavoriteRecordManager* favourites = users->getFavoriteRecordManager();
  int list = 0;
  ASSERT_TRUE(favourites->addFavoriteList("Best", "favorites", list));
  ASSERT_TRUE(favourites->setFavorite(list, treeText + "\\c.mp3", 1));
  ASSERT_TRUE(favourites->setFavorite(list, treeText + "\\B.jpg", 2));
  ASSERT_TRUE(favourites->setFavorite(list, treeText + "\\gone.mp3", 3));
  const std::string listed = favourites->getFavoriteRecordsXML(list, "", false);
  EXPECT_EQ(names(listed), (std::vector<std::string>{treeText + "\\c.mp3", treeText + "\\B.jpg"}))
      << listed;
  EXPECT_EQ(names(favourites->getFavoriteRecordsXML(list, "audio", false)),
            (std::vector<std::string>{treeText + "\\c.mp3"}));

  roots->rootPathRemove(treeText);
  profiles->setNelvorSyncDir("");
  profiles->logoutProfile();
}

}  // namespace
}  // namespace Nelvor::Util
#endif  // _WIN32
