/*
 * Tests records, the store, the manager's applying of received records, and the conflict
 * strategies. The store tests make local changes or load records with fixed versions and then look
 * at stamps, index and log. The ApplyTest cases start from one local record, hand the manager a
 * list of remote records with the sender's status set, and check which copy survives, what the
 * counters say and how far the status set has moved. Small version numbers keep each conflict
 * readable, and the dirty records must be cleared between two applies, since the manager refuses a
 * dirty store.
 */
#include "platform/datasync/data_sync_store.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include "platform/data/variant.h"
#include "platform/datasync/data_sync_manager.h"
#include "platform/misc/testing/log_capture.h"

namespace Nelvor::DataSync {
namespace {

// Pads the number to the last 12 digits, so Id(7) ends in 000000000007; the text has 36 characters
// and fits the buffer with its terminator.
Poco::UUID Id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-0000-0000-%012d", n);
  return Poco::UUID(text);
}

// A record kind for the tests: exposes the base row helpers and counts conflict notices.
class TestRecord : public DataSyncRecord {
 public:
  using DataSyncRecord::DataSyncRecord;
  // Keeps just the latest notice, so a test can see a conflict being raised and later cleared.
  void isConflict(bool inConflict) override { conflict = inConflict; }
  // Empty unless a test sets it, in which case it takes precedence over the strategy given to the
  // manager.
  std::shared_ptr<DataSyncStrategy> getConflictResolutionStrategy() override { return own; }
  void save(Data::VariantRow& row) const { saveBase(row); }
  void load(Data::VariantRow& row) { loadBase(row); }
  bool conflict = false;
  std::shared_ptr<DataSyncStrategy> own;
};

DataSyncRecordPtr Rec(int n) { return std::make_shared<TestRecord>(Id(n)); }

// Builds a record as another peer would send it: version and peer are the last update, while the
// creation stamp is fixed at version 1 by "creator".
DataSyncRecordPtr Remote(int n, std::int64_t version, const std::string& peer, int deleted = 0) {
  return std::make_shared<TestRecord>(Id(n), version, peer, 1, "creator", deleted);
}

TEST(DataSyncRecordTest, BaseFieldsRoundTripThroughARow) {
  TestRecord record(Id(7), 20, "up", 10, "cr", 1);
  Data::VariantRow row;
  record.save(row);
  EXPECT_EQ(row["BDR_ID"].getString(), "00000000-0000-0000-0000-000000000007");
  EXPECT_EQ(row["BDR_UTS"].getInt64(), 20);
  EXPECT_EQ(row["BDR_DELETED"].getInt(), 1);
  TestRecord copy;
  copy.load(row);
  EXPECT_TRUE(copy == record);

  Data::VariantRow partial;
  TestRecord(Id(8), 30, "p", 25, "c", 0).save(partial);
  partial.setVariantField("BDR_CPEER", Data::VariantField());
  partial.setVariantField("BDR_CPEER", Data::VariantField(5));  // wrong type
  TestRecord target;
  // A failed load is not rolled back: id and created version are already taken from the row, and
  // the created peer keeps its initial empty value.
  EXPECT_THROW(target.load(partial), Poco::AssertionViolationException);
  EXPECT_EQ(target.getID(), Id(8));
  EXPECT_EQ(target.getCreatedVersion(), 25);  // read before the failing key
  EXPECT_EQ(target.getCreatedPeer(), "");
}

TEST(DataSyncStoreTest, LocalChangesStampAndIndexRecords) {
  hx::testing::LogCapture log("Sync");
  DataSyncStore store("group", "", "me");
  DataSyncRecordPtr r = Rec(1);
  ASSERT_TRUE(store.addNewRecord(r));
  EXPECT_EQ(r->getCreatedPeer(), "me");
  EXPECT_EQ(r->getUpdatePeer(), "me");
  EXPECT_EQ(r->getCreatedVersion(), r->getUpdateVersion());
  EXPECT_EQ(store.getSyncStatusSet().getVersion("me"), r->getUpdateVersion());
  EXPECT_EQ(store.getDirtyRecords().size(), 1u);
  // A different object with the same id: the clash is found by id, not by pointer.
  DataSyncRecordPtr dup = Rec(1);
  EXPECT_FALSE(store.addNewRecord(dup));
  EXPECT_TRUE(log.Contains("DSS : ASSERT ********* ADD NEW RECORD ALREADY EXISTS"));

  const std::int64_t first = r->getUpdateVersion();
  ASSERT_TRUE(store.updateRecord(r));
  // Strictly greater even if the clock has not advanced, because the status set then adds one to
  // the stored version.
  EXPECT_GT(r->getUpdateVersion(), first);
  ASSERT_TRUE(store.deleteRecord(r));
  EXPECT_TRUE(r->isDeleted());
  EXPECT_EQ(store.totalCount(), 1u);
  EXPECT_EQ(store.activeCount(), 0u);
  // The record still exists but carries the deleted mark, so this is a different refusal from the
  // unknown record below.
  EXPECT_FALSE(store.deleteRecord(r));
  EXPECT_TRUE(log.Contains("DSS : ASSERT ********* RECORD NOT DELETED RECORD"));
  DataSyncRecordPtr unknown = Rec(9);
  EXPECT_FALSE(store.updateRecord(unknown));
  EXPECT_FALSE(store.deleteRecord(unknown));
  // The absence of this line shows that the update found its old index entry under the version
  // saved before stamping.
  EXPECT_FALSE(log.Contains("DSS : ASSERT ********* UPDATE SYNC RECORD REMOVE SYNC RECORD FAILED"));

  // The index holds each record once, under its latest version.
  auto delta = store.getDeltaRecordSet({DataSyncStatusDelta("me", 0, r->getUpdateVersion())});
  // Three versions were drawn by add, update and delete; a stale index entry would make the record
  // appear more than once.
  ASSERT_EQ(delta.size(), 1u);
  EXPECT_EQ(delta[0], r);

  EXPECT_EQ(store.getRecord(0), r);
  // One past the end is a silent miss, and the log is checked before the negative index adds its
  // line.
  EXPECT_EQ(store.getRecord(1), nullptr);
  EXPECT_FALSE(log.Contains("DSS : ASSERT ********* GET SYNC RECORD FAILED"));
  EXPECT_EQ(store.getRecord(-1), nullptr);
  EXPECT_TRUE(log.Contains("DSS : ASSERT ********* GET SYNC RECORD FAILED"));
}

TEST(DataSyncStoreTest, DeltaRecordSetCoversTheRangeAboveFrom) {
  DataSyncStore store("s", "", "me");
  for (int v = 3; v <= 11; ++v) {
    // Odd versions belong to "a" and even ones to "b", so the result depends on both the peer and
    // the range.
    DataSyncRecordPtr r = Remote(v, v, v % 2 ? "a" : "b");
    ASSERT_TRUE(store.insert(r));
  }
  DataSyncRecordPtr again = Remote(3, 3, "a");
  EXPECT_FALSE(store.insert(again));
  EXPECT_TRUE(store.getDirtyRecords().empty());
  EXPECT_EQ(store.getSyncStatusSet().toString(), "");  // insert leaves the status set alone
  std::vector<std::int64_t> versions;
  // Of the versions 5, 7, 9 and 11 of "a", 5 is the excluded lower bound and 11 lies above 10,
  // which leaves 7 and 9.
  for (const auto& r : store.getDeltaRecordSet({DataSyncStatusDelta("a", 5, 10)})) {
    versions.push_back(r->getUpdateVersion());
  }
  EXPECT_EQ(versions, (std::vector<std::int64_t>{7, 9}));
}

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    local_ = std::make_shared<TestRecord>(Id(1), 10, "x", 1, "creator", 0);
    DataSyncRecordPtr r = local_;
    store_.insert(r);
    // insert does not touch the status set, so the version of the loaded record is entered by hand
    // to make the store consistent.
    store_.getSyncStatusSet().updateStatusSet("x", 10);
  }
  bool Apply(std::vector<DataSyncRecordPtr> records, const std::string& remoteStatus,
             std::shared_ptr<DataSyncStrategy> strategy, const std::string& remotePeer = "peer") {
    // Passing the store's own status set as the requested one satisfies the mismatch check; the
    // test of that refusal calls the manager directly instead.
    return manager_.applyDeltaRecordSet(store_, store_.getSyncStatusSet(),
                                        DataSyncStatusSet(remoteStatus), remotePeer, strategy,
                                        records, stats_);
  }
  // The local peer "mid" sorts between "aaa" and "zzz", which the deletion test uses to get both
  // outcomes.
  DataSyncStore store_{"s", "", "mid"};
  std::shared_ptr<TestRecord> local_;
  DataSyncManager manager_;
  DataSyncStats stats_;
};

TEST_F(ApplyTest, EmptyDeltaMergesTheRemoteStatusSet) {
  // The merge takes the higher version per peer: x stays at 10 against 5, and y is added with 3.
  EXPECT_TRUE(Apply({}, "x,5;y,3;", nullptr));
  EXPECT_EQ(store_.getSyncStatusSet().toString(), "x,10;y,3;");
  EXPECT_EQ(stats_.getTotalRecords(), 0);
}

TEST_F(ApplyTest, RefusesDirtyStoresAndMismatchedRequests) {
  hx::testing::LogCapture log("DataSync");
  // The store stands at x,10, so a request made for x,9 no longer describes it and is refused.
  DataSyncStatusSet stale("x,9;");
  std::vector<DataSyncRecordPtr> none;
  EXPECT_FALSE(manager_.applyDeltaRecordSet(store_, stale, DataSyncStatusSet(""), "peer", nullptr,
                                            none, stats_));
  EXPECT_TRUE(log.Contains("[DataSync] Requested Status Set Mismatch!"));
  DataSyncRecordPtr r = local_;
  // Marking the record is enough to block the apply, although its content has not changed.
  store_.markRecordAsDirty(r);
  EXPECT_FALSE(Apply({Remote(2, 5, "y")}, "", nullptr));
  EXPECT_TRUE(log.Contains("[DataSync] Store has 1 or more dirty records before Sync!"));
}

TEST_F(ApplyTest, NewAndSeenRecordsAreAddedAndReplaced) {
  auto added = Remote(2, 5, "y");
  auto replacing = Remote(1, 20, "y");
  // The sender's x,10 covers the local copy, so replacing it is no conflict. The deferring
  // strategy would have left a conflict open, so success shows that it did not decide here.
  EXPECT_TRUE(Apply({added, replacing}, "x,10;y,20;", std::make_shared<DeferSyncStrategy>()));
  EXPECT_EQ(stats_.getRecordsAdded(), 1);
  EXPECT_EQ(stats_.getRecordsUpdated(), 1);
  EXPECT_EQ(manager_.getAddedRecords(), std::vector<DataSyncRecordPtr>{added});
  EXPECT_EQ(store_.getRecord(Id(1)), replacing);
  EXPECT_EQ(store_.getSyncStatusSet().getVersion("y"), 20);
}

TEST_F(ApplyTest, LiveConflictsFollowTheStrategy) {
  // The remote status set has not seen x's version 10: a conflict.
  auto remote = Remote(1, 10, "y");
  EXPECT_TRUE(Apply({remote}, "x,9;y,10;", std::make_shared<LatestWinsSyncStrategy>()));
  EXPECT_EQ(store_.getRecord(Id(1)), remote);  // equal versions: the remote wins
  EXPECT_EQ(stats_.getRecordsInConflictResolved(), 1);
  // The first apply left the replaced record dirty, and the next one would be refused without
  // this.
  store_.clearDirtyRecords();

  auto second = Remote(1, 30, "z");
  auto kept = store_.getRecord(Id(1));
  // The store now holds the copy updated by y at 10, which the status set "z,30;" does not cover,
  // so this is a conflict again.
  EXPECT_TRUE(Apply({second}, "z,30;", std::make_shared<LocalWinsSyncStrategy>()));
  EXPECT_EQ(store_.getRecord(Id(1)), kept);
  // The losing remote copy still counts as seen: the version advances although the local record
  // stays.
  EXPECT_EQ(store_.getSyncStatusSet().getVersion("z"), 30);
}

TEST_F(ApplyTest, DeferredConflictAppliesNothing) {
  std::vector<DataSyncRecordPtr> received;
  // Nine records without conflict come before the single conflicting one, so a store that still
  // holds one record shows that none of them was applied ahead of the failure.
  for (int n = 2; n <= 10; ++n) received.push_back(Remote(n, n, "y"));
  received.push_back(Remote(1, 11, "y"));
  hx::testing::LogCapture log("DataSync");
  EXPECT_FALSE(Apply(received, "y,11;", std::make_shared<DeferSyncStrategy>()));
  EXPECT_EQ(stats_.getRecordsInConflict(), 1);
  EXPECT_EQ(store_.totalCount(), 1u);
  EXPECT_TRUE(local_->conflict);
  // The unresolved local record itself is now dirty, which is why the retry below fails even with
  // a strategy that would decide.
  EXPECT_EQ(store_.getDirtyRecords().size(), 1u);
  EXPECT_TRUE(log.Contains("[DataSync] Unable to resolve 1 conflicts!"));
  EXPECT_FALSE(Apply(received, "y,11;", std::make_shared<RemoteWinsSyncStrategy>()));  // dirty

  // The record's own strategy goes before the store's.
  store_.clearDirtyRecords();
  local_->own = std::make_shared<RemoteWinsSyncStrategy>();
  EXPECT_TRUE(Apply(received, "y,11;", std::make_shared<DeferSyncStrategy>()));
  // The original record, replaced by the remote copy, plus the nine new ones.
  EXPECT_EQ(store_.totalCount(), 10u);
  EXPECT_FALSE(local_->conflict);
}

TEST_F(ApplyTest, DeletionsOnOneOrBothSides) {
  // Changes the stored object in place, since local_ and the store share it; the version stays 10
  // and only the deleted mark differs.
  local_->copy(TestRecord(Id(1), 10, "x", 1, "creator", 1));  // deleted here
  auto fromEarlier = Remote(1, 12, "y", 1);
  // With both sides deleted, the order of the peer names decides: a sender before the local peer
  // leads to a removal, one after it, as below, to an update.
  EXPECT_TRUE(Apply({fromEarlier}, "y,12;", nullptr, "aaa"));  // "aaa" sorts before "mid"
  EXPECT_EQ(stats_.getRecordsDeleted(), 1);
  EXPECT_EQ(manager_.getRemovedRecords().size(), 1u);
  store_.clearDirtyRecords();

  auto fromLater = Remote(1, 13, "z", 1);
  // A separate object keeps these counts apart from the deletion counted above.
  DataSyncStats stats;
  std::vector<DataSyncRecordPtr> one = {fromLater};
  EXPECT_TRUE(manager_.applyDeltaRecordSet(store_, store_.getSyncStatusSet(),
                                           DataSyncStatusSet("z,13;"), "zzz", nullptr, one, stats));
  EXPECT_EQ(stats.getRecordsUpdated(), 1);
  EXPECT_TRUE(manager_.getRemovedRecords().empty());
  EXPECT_EQ(store_.getRecord(Id(1)), fromLater);
  store_.clearDirtyRecords();

  auto revived = Remote(1, 14, "w", 0);  // changed elsewhere: alive again
  // No strategy is given, so a live copy prevails over a deleted one without needing a decision,
  // in this direction and in the next.
  EXPECT_TRUE(Apply({revived}, "w,14;", nullptr));
  EXPECT_FALSE(store_.getRecord(Id(1))->isDeleted());
  store_.clearDirtyRecords();

  auto deletion = Remote(1, 15, "v", 1);  // deleted elsewhere, alive here: stays alive
  EXPECT_TRUE(Apply({deletion}, "v,15;", nullptr));
  EXPECT_EQ(store_.getRecord(Id(1)), revived);
  // As with a lost conflict, the ignored deletion is still noted as seen.
  EXPECT_EQ(store_.getSyncStatusSet().getVersion("v"), 15);
}

TEST(DataSyncStrategyTest, CreatorAndCustomDecideOrStayUndecided) {
  // Neither copy was last updated by its creator (a against b, c against d), so the winner must
  // stay null.
  TestRecord local(Id(1), 5, "a", 1, "b", 0);
  TestRecord remote(Id(1), 6, "c", 1, "d", 0);
  DataSyncRecord* winner = nullptr;
  CreatorWinsSyncStrategy().resolveConflict(&local, &remote, winner);
  EXPECT_EQ(winner, nullptr);
  TestRecord byCreator(Id(1), 6, "d", 1, "d", 0);
  CreatorWinsSyncStrategy().resolveConflict(&local, &byCreator, winner);
  EXPECT_EQ(winner, &byCreator);
  // Reset because an undecided strategy leaves the previous winner in place, which would hide the
  // result.
  winner = nullptr;
  CustomSyncStrategy({}).resolveConflict(&local, &remote, winner);
  EXPECT_EQ(winner, nullptr);
  CustomSyncStrategy({{Id(1), true}}).resolveConflict(&local, &remote, winner);
  EXPECT_EQ(winner, &local);
  // Needs no reset, as this strategy sets a winner on each call; 5 is not above 6, so the remote
  // copy wins.
  LatestWinsSyncStrategy().resolveConflict(&local, &remote, winner);
  EXPECT_EQ(winner, &remote);
}

}  // namespace
}  // namespace Nelvor::DataSync
