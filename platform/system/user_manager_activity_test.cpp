// The user manager's activity-log operations through its queue on the real dispatcher, on the
// logged-in profile's database, with the test's clock standing still: the list document, paging
// and filters, the last-week cut of the by-level list, and deletions, a failed one included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/data/activity.h"
#include "platform/data/profile_manager.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/system/testing_user_manager.h"
#include "platform/util/http.h"
#include "platform/wxsqlite3/database.h"

namespace Nelvor::System {
namespace {

using Data::Activity;
using testing::makeRequest;
using testing::setQuery;
using Request = UserManager::Request;

// Every test starts with a user logged in, and that log-in writes record 1. Further records are
// added at chosen moments of a clock that stands still in between, so the elapsed phrases can be
// compared word for word. record and list build the expected documents, and ask posts one request
// and returns its answer. Deletions are checked by asking for the list again.
std::string envelope(const std::string& type, int result) {
  return Util::HTTP::getXMLResult(type, result, "");
}

// The message is put in as it stands, so the caller passes it already escaped. The elapsed text
// ends in a newline inside its element.
std::string record(const std::string& elapsed, int source, int level, int id,
                   const std::string& message) {
  return "<activity><elapsed>" + elapsed + "\n</elapsed><source>" + std::to_string(source) +
         "</source><level>" + std::to_string(level) + "</level><id>" + std::to_string(id) +
         "</id><message>" + message + "</message></activity>";
}

// The total counts the records that match the filter, before paging and before the one-week cut,
// so it can exceed the number listed.
std::string list(int total, const std::string& records) {
  return "<activities><meta> <total>" + std::to_string(total) + "</total></meta>" + records +
         "</activities>";
}

class UserManagerActivityTest : public testing::UserManagerFixture {
 protected:
  void SetUp() override {
    UserManagerFixture::SetUp();
    ASSERT_TRUE(um_.startup(Nelvor::Dispatcher()));
    logIn(um_);  // record 1: "ann logged in", source 8, level 2
  }
  void TearDown() override {
    // Log out and shut down while the base fixture still stands.
    um_.getProfileManager()->logoutProfile();
    EXPECT_TRUE(um_.shutdown());
    UserManagerFixture::TearDown();
  }

  std::string ask(const std::string& operation, const char* query) {
    Request request = makeRequest(operation, 70, 100, "a");
    // A null query leaves the request without one, which is a different case from an empty text.
    if (query != nullptr) setQuery(request, query);
    return exchange({request}, 1)["a"];
  }

  // Records 2 to 5, each a while after the one before; the clock then stands 90 s after the last.
  void addRecords() {
    // The first argument of this Timespan is days. At the end the log-in is 10 days and some 3
    // hours old and record 2 is 1 day and some 3 hours old; the phrases round down to the largest
    // whole unit.
    clock_->advance(Poco::Timespan(9, 0, 0, 0, 0));
    um_.addActivity(Activity::LEVEL_ERROR, Activity::SOURCE_SYSTEM, "disk <full> & more");
    clock_->advance(Poco::Timespan(1, 0, 0, 0, 0));
    um_.addActivity(Activity::LEVEL_INFO, Activity::SOURCE_APPLICATION, "plug-in installed");
    clock_->advanceSeconds(3 * 3600 + 59);
    um_.addActivity(Activity::LEVEL_ERROR, Activity::SOURCE_APPLICATION, "plug-in failed");
    clock_->advanceSeconds(60);
    um_.addActivity(Activity::LEVEL_INFO, Activity::SOURCE_GROUP, "group added");
    // Record 5 is now 90 seconds old, shown as 1 minute; record 4 is 60 + 90 = 150 seconds old,
    // shown as 2 minutes.
    clock_->advanceSeconds(90);
  }

  UserManager um_;
};

TEST_F(UserManagerActivityTest, ListDocumentPagingAndFilters) {
  addRecords();
  const std::string login = record("10 days ago", 8, 2, 1, "ann logged in");
  const std::string disk = record("1 day ago", 1, 3, 2, "disk &lt;full&gt; &amp; more");
  const std::string installed = record("3 hours ago", 4, 2, 3, "plug-in installed");
  const std::string failed = record("2 minutes ago", 4, 3, 4, "plug-in failed");
  const std::string group = record("1 minute ago", 5, 2, 5, "group added");
  struct Case {
    const char* operation;
    const char* query;
    std::string answer;
  };
  // The list runs from newest to oldest, and start skips the newest. A num of 0 or below lists the
  // rest, and a filter of -1 takes all records. In the fifth case " 1x" is read as 1 and the plus
  // sign decodes to a space before the 4, so the second newest record of source 4 is left.
  const std::vector<Case> cases = {
      {"getactivity", "start=0&num=10&source=-1",
       list(5, group + failed + installed + disk + login)},
      {"getactivity", "start=1&num=0&source=-1", list(5, failed + installed + disk + login)},
      {"getactivity", "start=1&num=2&source=-1", list(5, failed + installed)},
      {"getactivity", "start=0&num=-3&source=4", list(2, failed + installed)},
      {"getactivity", "start=%201x&num=1&source=+4", list(2, installed)},
      {"getactivity", "start=0&num=10&source=letters", list(0, "")},
      {"getactivity", "start=7&num=10&source=-1", list(5, "")},
      // The by-level list ends at the first record more than seven whole days old.
      {"getactivitybylevel", "start=0&num=0&level=-1", list(5, group + failed + installed + disk)},
      {"getactivitybylevel", "start=0&num=0&level=2", list(3, group + installed)},
      {"getactivitybylevel", "start=0&num=1&level=3", list(2, failed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + "?" + c.query);
    EXPECT_EQ(ask(c.operation, c.query), c.answer);
  }
}

TEST_F(UserManagerActivityTest, MissingListFieldsAreLoggedAndAnsweredEmpty) {
  struct Case {
    const char* operation;
    const char* query;
    const char* line;
  };
  // The request without a query is reported for start, the first field read. The two filter names
  // do not stand in for each other.
  const std::vector<Case> cases = {
      {"getactivity", "start=0&source=-1", "Exception num"},
      {"getactivity", nullptr, "Exception start"},
      {"getactivity", "start=0&num=1&level=-1", "Exception source"},
      {"getactivitybylevel", "start=0&num=1&source=-1", "Exception level"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    hx::testing::LogCapture log("UserManager");
    EXPECT_EQ(ask(c.operation, c.query), "<activities></activities>");
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
  }
}

TEST_F(UserManagerActivityTest, DeletionsAndTheStoresFailure) {
  addRecords();
  struct Case {
    const char* query;
    int result;
    int total;  // records left
  };
  // Id 12 does not exist and is still answered with 1: the result tells that the statement ran,
  // not that a row went. "2x" removes record 2, which leaves 3 of the 5.
  const std::vector<Case> cases = {
      {nullptr, 0, 5},     {"itemid=", 0, 5},  {"other=3", 0, 5},
      {"itemid=12", 1, 5}, {"itemid=3", 1, 4}, {"itemid=2x", 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query ? c.query : "(none)");
    EXPECT_EQ(ask("deleteactivity", c.query), envelope("deleteactivity", c.result));
    // The total has to stand right behind the opening text. A wrong count is not found there, and
    // the position then differs.
    EXPECT_EQ(ask("getactivity", "start=0&num=1&source=-1")
                  .find("<total>" + std::to_string(c.total) + "</total>"),
              std::string("<activities><meta> ").size());
  }
  EXPECT_EQ(ask("deleteallactivity", nullptr), envelope("deleteallactivity", 1));
  EXPECT_EQ(ask("getactivity", "start=0&num=10&source=-1"), list(0, ""));

  // A statement that fails in the store is answered with result 0.
  {
    // A second connection with the same key drops the table while the manager is still running.
    wxSQLite3Database raw;
    raw.Open((profileDir("ann") / "profile.db").string(), key_);
    raw.ExecuteUpdate("DROP TABLE ACTIVITY;");
    raw.Close();
  }
  EXPECT_EQ(ask("deleteactivity", "itemid=1"), envelope("deleteactivity", 0));
  EXPECT_EQ(ask("deleteallactivity", nullptr), envelope("deleteallactivity", 0));
  // Unlike the list emptied above, which still shows a total of 0, a failed read gives a document
  // without its meta element.
  EXPECT_EQ(ask("getactivity", "start=0&num=10&source=-1"), "<activities></activities>");
}

}  // namespace
}  // namespace Nelvor::System
