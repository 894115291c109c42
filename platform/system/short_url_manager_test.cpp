/*
 * Exercises the short URL and path filter managers on a real profile database supplied by the
 * fixture. Some tests write rows or a trigger straight into that database to create states the
 * manager would not produce itself, then check what the manager answers. Others log out and check
 * the empty results.
 */
#include "platform/system/short_url_manager.h"

#include <gtest/gtest.h>

#include "platform/misc/singletons.h"
#include "platform/misc/testing/profile_fixture.h"
#include "platform/system/path_filter_manager.h"
#include "platform/wxsqlite3/database.h"

namespace Nelvor::System {
namespace {

class ShortURLTest : public hx::testing::ProfileFixture {
 protected:
  ShortURLManager urls_;
};

TEST_F(ShortURLTest, CodeOfAbcIsYeucaiAndStaysStable) {
  EXPECT_EQ(ShortURLManager::makeShortCode("abc"), "yeucai");
  std::string code;
  ASSERT_TRUE(urls_.addShortURL("abc", code));
  EXPECT_EQ(code, "yeucai");
  std::string again;
  // The second add finds the stored pair and returns its code without inserting again.
  ASSERT_TRUE(urls_.addShortURL("abc", again));
  EXPECT_EQ(again, "yeucai");
  EXPECT_EQ(urls_.getLongURL("yeucai"), "abc");
  EXPECT_EQ(Nelvor::ShortURLManager()->getLongURL("yeucai"), "abc");  // the process's one
  EXPECT_EQ(urls_.getShortURL("abc"), "yeucai");
  EXPECT_EQ(urls_.getLongURL("nosuch"), "");
  // Searches for the pair alone because the times in the list depend on when the test runs.
  EXPECT_EQ(urls_.getShortURLListXML().find("<longurl>abc</longurl><shorturl>yeucai</shorturl>") !=
                std::string::npos,
            true);
}

TEST_F(ShortURLTest, ACollidingCodeGetsTheNextCandidate) {
  // Another URL already holds the code that "abc" would get.
  ASSERT_TRUE(
      db_.addShortURL("http://other", "yeucai", "2020-01-01 00:00:00", "2020-01-01 00:00:00"));
  std::string code;
  // The first candidate is yeucai, which is taken, so the code now comes from "abc#1".
  ASSERT_TRUE(urls_.addShortURL("abc", code));
  EXPECT_NE(code, "yeucai");
  EXPECT_EQ(code.size(), 6u);
  EXPECT_EQ(urls_.getLongURL(code), "abc");
  // The earlier owner of the code must stay reachable.
  EXPECT_EQ(urls_.getLongURL("yeucai"), "http://other");
}

TEST_F(ShortURLTest, AFailedInsertIsNotASuccess) {
  {
    // The trigger lets lookups work and makes each insert into SHORTURLS fail. The block closes
    // this second connection before the manager tries to write.
    wxSQLite3Database raw;
    raw.Open(dir_.File("profile.db"), "profile password");
    raw.ExecuteUpdate(
        "CREATE TRIGGER refuse BEFORE INSERT ON SHORTURLS BEGIN SELECT RAISE(FAIL, 'full'); END;");
  }
  std::string code = "untouched";
  EXPECT_FALSE(urls_.addShortURL("abc", code));
  EXPECT_EQ(code, "untouched");
}

TEST_F(ShortURLTest, AccessTimeDeleteAndListEscaping) {
  ASSERT_TRUE(
      db_.addShortURL("http://x/?a=1&b=2", "code01", "2020-01-01 00:00:00", "2020-01-01 00:00:00"));
  // The whole text can be compared because both times were given above; the ampersand in the URL
  // must come out escaped.
  EXPECT_EQ(db_.getShortURLListXML(),
            "<urls><url><created>2020-01-01 00:00:00</created><accessed>2020-01-01 00:00:00"
            "</accessed><longurl>http://x/?a=1&amp;b=2</longurl><shorturl>code01</shorturl>"
            "</url></urls>");
  EXPECT_TRUE(urls_.updateAccessTime("code01"));
  // An access updates one time and leaves the creation time alone.
  const std::string xml = db_.getShortURLListXML();
  EXPECT_NE(xml.find("<created>2020-01-01 00:00:00</created>"), std::string::npos);
  EXPECT_EQ(xml.find("<accessed>2020-01-01 00:00:00</accessed>"), std::string::npos);
  EXPECT_TRUE(urls_.deleteShortURL("code01"));
  EXPECT_EQ(urls_.getShortURLListXML(), "<urls></urls>");
}

TEST_F(ShortURLTest, NothingWithoutAProfile) {
  // From here each call must stop at the login check, and the output argument keeps its old text.
  LogOut();
  std::string code = "untouched";
  EXPECT_FALSE(urls_.addShortURL("abc", code));
  EXPECT_EQ(code, "untouched");
  EXPECT_EQ(urls_.getLongURL("yeucai"), "");
  EXPECT_EQ(urls_.getShortURLListXML(), "");
  EXPECT_FALSE(urls_.deleteLongURL("abc"));
}

class PathFilterTest : public hx::testing::ProfileFixture {
 protected:
  PathFilterManager filters_;
};

TEST_F(PathFilterTest, FiltersJoinIntoOnePattern) {
  EXPECT_EQ(filters_.getPathFilterXML(), "<filters></filters>");
  const int first = filters_.pathFilterAdd("C:\\temp");
  // Real ids are positive, as 0 reports a failed add.
  EXPECT_GT(first, 0);
  // The filter is C:\temp with one backslash; the pattern doubles it, so that it stands for a
  // literal backslash.
  EXPECT_EQ(filters_.pathFilterRegex(), "C:\\\\temp");
  filters_.pathFilterAdd(".*\\.tmp");
  // Filters are joined with a bar as alternatives. Only the backslash is doubled here, while the
  // dot and star pass through unchanged.
  EXPECT_EQ(filters_.pathFilterRegex(), "C:\\\\temp|.*\\\\.tmp");
  filters_.pathFilterAdd("a<b");
  EXPECT_NE(filters_.getPathFilterXML().find("<value>a&lt;b</value>"), std::string::npos);
  EXPECT_TRUE(filters_.pathFilterRemove(first));
  // Removing by id rebuilds the pattern from the remaining filters in their old order.
  EXPECT_EQ(filters_.pathFilterRegex(), ".*\\\\.tmp|a<b");

  LogOut();
  EXPECT_EQ(filters_.pathFilterAdd("x"), 0);
  EXPECT_FALSE(filters_.pathFilterRemove(2));
  EXPECT_EQ(filters_.pathFilterRegex(), ".*\\\\.tmp|a<b");  // kept until the next reload
  filters_.reload();
  EXPECT_EQ(filters_.pathFilterRegex(), "");
  EXPECT_EQ(filters_.getPathFilterXML(), "<filters></filters>");
}

}  // namespace
}  // namespace Nelvor::System
