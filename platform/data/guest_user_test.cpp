#include "platform/data/guest_user.h"

#include <gtest/gtest.h>

#include "platform/misc/testing/profile_fixture.h"
#include "platform/util/checksums.h"
#include "platform/wxsqlite3/database.h"

namespace Nelvor::Data {
namespace {

class GuestUsersTest : public hx::testing::ProfileFixture {
 protected:
  std::shared_ptr<GuestUser> Add(const std::string& name, const std::string& password) {
    auto guest = std::make_shared<GuestUser>(name, Util::getSHA1Hash(password));
    EXPECT_TRUE(db_.guestUserAdd(guest));
    return guest;
  }
  std::string StoredPassword(int id) {
    wxSQLite3Database raw;
    raw.Open(dir_.File("profile.db"), "profile password");
    wxSQLite3ResultSet rs = raw.ExecuteQuery(
        ("select USERPASSWORD from GUESTUSER where USERID=" + std::to_string(id)).c_str());
    return rs.NextRow() ? rs.GetString(0) : "<none>";
  }
};

TEST_F(GuestUsersTest, LogInChecksNameAndPasswordDigest) {
  auto guest = Add("alice", "s3cret");
  EXPECT_EQ(guest->getUserID(), 1);
  EXPECT_EQ(StoredPassword(1), Util::getSHA1Hash("s3cret"));  // unsalted SHA-1 hex, as stored
  EXPECT_EQ(db_.getGuestUserId("alice", "s3cret", false), 1);
  EXPECT_EQ(db_.getGuestUserId("alice", Util::getSHA1Hash("s3cret"), true), 1);
  EXPECT_EQ(db_.getGuestUserId("alice", "wrong", false), -1);
  // An empty password never authenticates, hashed or not.
  EXPECT_EQ(db_.getGuestUserId("alice", "", false), -1);
  EXPECT_EQ(db_.getGuestUserId("alice", "", true), -1);
  EXPECT_EQ(db_.getGuestUserIdByName("alice"), 1);
  EXPECT_TRUE(db_.doesGuestUserExist("alice"));
  EXPECT_TRUE(db_.doesGuestUserExist(1));
  EXPECT_FALSE(db_.doesGuestUserExist(2));
}

TEST_F(GuestUsersTest, NamesAreCleanedOnInsertAndOnLookup) {
  auto guest = Add("bob<script>x</script>", "pw123456");
  EXPECT_EQ(db_.guestUserGet(guest->getUserID())->getUserName(), "bobx");
  // The raw name finds the cleaned one, so the uniqueness check holds.
  EXPECT_TRUE(db_.doesGuestUserExist("bob<script>x</script>"));
  EXPECT_TRUE(db_.doesGuestUserExist("bob%3cb%3ex"));
  EXPECT_EQ(db_.getGuestUserId("bob<i>x</i>", "pw123456", false), guest->getUserID());
  EXPECT_TRUE(db_.doesGuestUserExist("bo<b>bx</b>", 99));
  EXPECT_FALSE(db_.doesGuestUserExist("bobx", guest->getUserID()));
}

TEST_F(GuestUsersTest, UpdateListAndRemove) {
  auto alice = Add("alice & co", "one");
  auto bob = Add("bob", "two");
  auto renamed = std::make_shared<GuestUser>(alice->getUserID(), "zed", "");
  EXPECT_TRUE(db_.guestUserUpdate(renamed));
  EXPECT_EQ(StoredPassword(alice->getUserID()), Util::getSHA1Hash("one"));  // digest kept
  EXPECT_EQ(db_.getUsersXML(),
            "<users><user><userid>2</userid><username>bob</username></user><user><userid>1"
            "</userid><username>zed</username></user></users>");
  EXPECT_EQ(GuestUser(5, "a&b<c>", "x").toXML(),
            "<user><userid>5</userid><username>a&amp;b&lt;c&gt;</username></user>");
  EXPECT_EQ(db_.getGuestUserCount(), 2);
  std::vector<std::shared_ptr<GuestUser>> all = {bob, bob, bob};
  db_.guestUserCollectionGet(all);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->getUserName(), "bob");
  EXPECT_TRUE(db_.guestUserRemove(bob->getUserID()));
  EXPECT_TRUE(db_.guestUserRemove(77));  // no such guest: still true
  EXPECT_EQ(db_.getGuestUserCount(), 1);
  EXPECT_EQ(db_.guestUserGet(bob->getUserID()), nullptr);
}

TEST_F(GuestUsersTest, ClosedDatabaseAnswersEmptyResults) {
  LogOut();
  auto guest = std::make_shared<GuestUser>("x", "y");
  EXPECT_FALSE(db_.guestUserAdd(guest));
  EXPECT_EQ(db_.getGuestUserId("x", "y", false), -1);
  EXPECT_EQ(db_.getUsersXML(), "<users></users>");
  EXPECT_EQ(db_.getGuestUserCount(), 0);
  std::vector<std::shared_ptr<GuestUser>> out = {guest};
  db_.guestUserCollectionGet(out);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace Nelvor::Data
