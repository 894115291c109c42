/*
 * Exercises groups, membership records and GroupManager against the real profile database of the
 * fixture. Most tests create a group, change its memberships through groups_, and read the result
 * back through the same manager. Where the manager has no suitable call, they go to db_ and a
 * DataSyncStore directly, or open the database file a second time for plain SQL. Messages are
 * checked by capturing the UserManager logger.
 */
#include "platform/data/group_manager.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include "platform/data/peer_id.h"
#include "platform/datasync/data_sync_store.h"
#include "platform/misc/singletons.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/misc/testing/profile_fixture.h"
#include "platform/util/checksums.h"
#include "platform/util/helpers.h"
#include "platform/wxsqlite3/database.h"

namespace Nelvor::Data {
namespace {

// Upper-case digits fail the check, which pins the lower-case form of the hashes; an empty text
// passes, so the length needs its own test.
bool IsHex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class GroupsTest : public hx::testing::ProfileFixture {
 protected:
  // The group is built with a null image, so the tests also cover storing one.
  std::shared_ptr<Group> NewGroup(Group::GroupType type = Group::GROUP_TYPE_ROOT) {
    return std::make_shared<Group>("Friends", "My Default Group", nullptr, type);
  }
  // Counts through a second connection to the profile's file, so the result shows what was really
  // written and not what db_ or a store holds in memory.
  int Count(const std::string& sql) {
    wxSQLite3Database raw;
    raw.Open(dir_.File("profile.db"), "profile password");
    return raw.ExecuteScalar(sql);
  }
  PeerID Own() { return PeerID(peer_); }
  GroupManager groups_;
};

TEST_F(GroupsTest, GeneratedSecretsAndTokens) {
  auto root = NewGroup();
  // A UUID text has 32 hex digits and 4 hyphens, which makes 36 characters.
  EXPECT_EQ(root->getPassword().size(), 36u);
  EXPECT_EQ(root->getRootPassword().size(), 36u);
  EXPECT_EQ(root->getRootSeed().size(), 36u);
  // Repeats the derivation by hand, so a changed order of seed, root password and peer fails here.
  EXPECT_EQ(root->getMasterPassword(),
            Util::getSHA1Hash(root->getRootSeed() + root->getRootPassword() + Own().toString()));
  EXPECT_TRUE(IsHex(root->getMasterPassword()));
  const std::string before = root->getPassword();
  root->changePassword();
  EXPECT_NE(root->getPassword(), before);

  auto shared = NewGroup(Group::GROUP_TYPE_SHARED);
  EXPECT_TRUE(shared->getRootPassword().empty());
  EXPECT_TRUE(shared->getRootSeed().empty());
  EXPECT_EQ(shared->getMasterPassword(), shared->getPassword());
  const std::string sharedPassword = shared->getPassword();
  // For a shared group the call must change nothing, as the master password equals the group
  // password.
  shared->changePassword();
  EXPECT_EQ(shared->getPassword(), sharedPassword);

  // The preset text shows that a refused challenge leaves the output alone.
  std::string token = "unchanged";
  EXPECT_FALSE(root->generateGroupPasswordToken("", token));
  EXPECT_FALSE(root->generateGroupAdminPasswordToken(Own(), "", token));
  EXPECT_FALSE(root->getPasswordAdminToken("", token));
  EXPECT_EQ(token, "unchanged");
  ASSERT_TRUE(root->generateGroupPasswordToken("nonce", token));
  EXPECT_EQ(token, Util::getSHA1Hash("nonce" + root->getPassword()));
  ASSERT_TRUE(root->getPasswordAdminToken("nonce", token));
  EXPECT_EQ(token, Util::getSHA1Hash("nonce" + root->getMasterPassword()));
}

TEST_F(GroupsTest, CreatingAGroupMakesTheOwnPeerItsMember) {
  auto group = NewGroup();
  ASSERT_TRUE(groups_.groupAdd(group, "O"));
  auto stored = groups_.groupGet(group->getGroupID());
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->getGroupName(), "Friends");
  // The null image given to NewGroup comes back from the database as an empty buffer, so it can be
  // dereferenced here.
  EXPECT_EQ(stored->getImage()->getTotalBytes(), 0u);
  EXPECT_FALSE(stored->getStatusSet().empty());  // the membership store's status set
  EXPECT_EQ(groups_.getPeerGroupMemberStatus(Own(), group->getGroupID()), "O");
  // The preset entry must vanish: this call replaces the set, whereas the group lists append.
  std::set<std::string> ids = {"stale"};
  groups_.getPeerGroupMembership(Own(), ids);
  EXPECT_EQ(ids, std::set<std::string>{group->getGroupID().toString()});
  // Adding the member also created a row for the peer itself. The presets "x" and 5 prove that
  // peerGet overwrites them with the row's empty values.
  std::string email = "x", lastOnline, location, name;
  int gmt = 5;
  ASSERT_TRUE(db_.peerGet(Own(), email, lastOnline, location, name, gmt));
  EXPECT_EQ(email, "");
  EXPECT_EQ(gmt, 0);

  // Adding the same peer again writes nothing.
  hx::testing::LogCapture log("UserManager");
  EXPECT_TRUE(groups_.addPeerToGroup(Own(), group, "X"));
  EXPECT_TRUE(log.Contains("GroupManager::addPeerToGroup, Peer Already Exists!, Skipping"));
  EXPECT_EQ(groups_.getPeerGroupMemberStatus(Own(), group->getGroupID()), "O");

  // The fixture's profile is logged in, so the empty status gets past the log-in check and reaches
  // the assertion.
  EXPECT_THROW(groups_.groupAdd(NewGroup(), ""), Poco::AssertionViolationException);
}

TEST_F(GroupsTest, ADeletedMembershipComesBackWithItsOldStatus) {
  auto group = NewGroup();
  ASSERT_TRUE(groups_.groupAdd(group, "O"));
  const PeerID friendPeer("friend@10.0.0.9:24465");
  ASSERT_TRUE(groups_.addPeerToGroup(friendPeer, group, "M"));

  // GroupManager has no call that deletes a membership, so the test deletes the record in a loaded
  // store and saves that.
  DataSync::DataSyncStore store;
  ASSERT_TRUE(
      db_.groupDataStoreLoad(group->getGroupID(), Util::createUUIDFromString(peer_), store));
  // The two records are the own peer from groupAdd and the friend.
  EXPECT_EQ(store.totalCount(), 2u);
  auto record = store.getRecord(Util::createUUIDFromString(friendPeer.toString()));
  ASSERT_NE(record, nullptr);
  ASSERT_TRUE(store.deleteRecord(record));
  ASSERT_TRUE(db_.groupDataStoreSave(store));
  // A deleted membership reads like none at all, although its record is still in the store.
  EXPECT_EQ(groups_.getPeerGroupMemberStatus(friendPeer, group->getGroupID()), "");
  std::vector<std::shared_ptr<Group>> mine;
  groups_.groupCollectionGet(friendPeer, mine);
  EXPECT_TRUE(mine.empty());
  // The friend has left the first list, so mine is still empty and the one entry comes from this
  // call.
  groups_.groupCollectionPeerNotPartOfGet(friendPeer, mine);
  EXPECT_EQ(mine.size(), 1u);

  // The new status "X" is ignored because the old record is revived with its "M".
  ASSERT_TRUE(groups_.addPeerToGroup(friendPeer, group, "X"));
  EXPECT_EQ(groups_.getPeerGroupMemberStatus(friendPeer, group->getGroupID()), "M");
}

TEST_F(GroupsTest, RemovedGroupsLeaveTheirMemberships) {
  auto group = NewGroup();
  ASSERT_TRUE(groups_.groupAdd(group, "O"));
  std::vector<std::shared_ptr<Group>> all;
  groups_.groupCollectionGet(all);
  groups_.groupCollectionGet(all);
  EXPECT_EQ(all.size(), 2u);  // the lists append
  EXPECT_TRUE(groups_.groupRemove(group->getGroupID()));
  // The second removal fails at the lookup, since the group is already gone.
  EXPECT_FALSE(groups_.groupRemove(group->getGroupID()));
  all.clear();
  groups_.groupCollectionGet(all);
  EXPECT_TRUE(all.empty());
  std::set<std::string> ids;
  groups_.getPeerGroupMembership(Own(), ids);
  // The membership row survives the group, yet the status below is empty because that query looks
  // for the group first.
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(groups_.getPeerGroupMemberStatus(Own(), group->getGroupID()), "");
  EXPECT_EQ(groups_.groupGet(Util::generateUUID()), nullptr);
}

TEST_F(GroupsTest, AFailedSaveWritesNoneOfItsRows) {
  auto group = NewGroup();
  // Goes past GroupManager, so the group starts without members and the row counts below can be
  // expected to be 0.
  ASSERT_TRUE(db_.groupAdd(group));
  DataSync::DataSyncStore store;
  ASSERT_TRUE(
      db_.groupDataStoreLoad(group->getGroupID(), Util::createUUIDFromString(peer_), store));
  // Dirty records are saved in id order: pick a refused peer that comes after the others.
  std::vector<PeerID> peers;
  for (int i = 0; i < 3; ++i) peers.emplace_back("good" + std::to_string(i) + "@10.0.0.1:24465");
  // Starts as the null UUID, which sorts below the ids derived from the peers.
  Poco::UUID highest;
  for (const auto& p : peers) {
    highest = std::max(highest, Util::createUUIDFromString(p.toString()));
  }
  PeerID refused;
  // Tries names until one has an id above the highest good one. With a lower id the refusal could
  // come before the good rows were written, and the test would not show that they are undone.
  for (int i = 0;; ++i) {
    refused = PeerID("bad" + std::to_string(i) + "@10.0.0.1:24465");
    if (highest < Util::createUUIDFromString(refused.toString())) break;
  }
  peers.push_back(refused);
  for (const auto& p : peers) {
    DataSync::DataSyncRecordPtr r = std::make_shared<GroupDataRecord>(p, "M");
    ASSERT_TRUE(store.addNewRecord(r));
  }
  {
    // The trigger makes the database refuse the "bad" peer's row; the block closes this connection
    // before the save under test.
    wxSQLite3Database raw;
    raw.Open(dir_.File("profile.db"), "profile password");
    raw.ExecuteUpdate(
        "CREATE TRIGGER refuse BEFORE INSERT ON PEERGROUP WHEN NEW.PEERID LIKE "
        "'bad%' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }
  // Lowers the shutdown request first, so that the one seen after the save must come from the
  // failure; it is lowered again afterwards for the tests that follow.
  RequestApplicationShutdown(false);
  hx::testing::LogCapture log("UserManager");
  EXPECT_FALSE(db_.groupDataStoreSave(store));
  EXPECT_TRUE(RequestApplicationShutdown());
  RequestApplicationShutdown(false);
  // The three good peers came before the refused one, so 0 rows means that their inserts were
  // undone too.
  EXPECT_EQ(Count("select count(*) from PEERGROUP;"), 0);
  EXPECT_EQ(Count("select count(*) from PEER;"), 0);
  // Three good peers and the refused one make 4.
  EXPECT_EQ(store.getDirtyRecords().size(), 4u);  // kept for another attempt
  bool logged = false;
  for (const auto& line : log.Lines()) logged |= line.ends_with("[]: refused");
  EXPECT_TRUE(logged);
}

TEST_F(GroupsTest, MembershipRecordsTravelAsOneRow) {
  GroupDataRecord record(Own(), "O");
  auto raw = record.toRawData();
  // Built without a peer, so the id compared below can come only from the row.
  GroupDataRecord copy;
  copy.fromRawData(raw);
  EXPECT_TRUE(copy == record);
  EXPECT_EQ(copy.getMemberStatus(), "O");
  EXPECT_EQ(copy.getPeerID().toString(), Own().toString());
  EXPECT_EQ(copy.getID(), Util::createUUIDFromString(Own().toString()));
}

TEST_F(GroupsTest, NothingWithoutAProfile) {
  LogOut();
  auto group = NewGroup();
  EXPECT_FALSE(groups_.groupAdd(group, "O"));
  EXPECT_FALSE(groups_.addPeerToGroup(Own(), group, "O"));
  EXPECT_EQ(groups_.groupGet(group->getGroupID()), nullptr);
  // The preset entry stays, because without a profile the set is not even cleared.
  std::set<std::string> ids = {"kept"};
  groups_.getPeerGroupMembership(Own(), ids);
  EXPECT_EQ(ids, std::set<std::string>{"kept"});
}

}  // namespace
}  // namespace Nelvor::Data
