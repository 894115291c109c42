// The helper's build of the data-sync record and store: nine row keys and the deferred delete.
#include <Poco/UUID.h>
#include <gtest/gtest.h>

#include <memory>

#include "ntfshelper/testing/log_capture.h"
#include "platform/data/variant.h"
#include "platform/datasync/data_sync_record.h"
#include "platform/datasync/data_sync_store.h"

namespace {

using Nelvor::Data::VariantRow;
using Nelvor::DataSync::DataSyncRecord;
using Nelvor::DataSync::DataSyncRecordPtr;
using Nelvor::DataSync::DataSyncStore;

const Poco::UUID kId("6ba7b810-9dad-11d1-80b4-00c04fd430c8");

// Exposes the protected row forms.
class RowRecord : public DataSyncRecord {
 public:
  using DataSyncRecord::DataSyncRecord;
  using DataSyncRecord::loadBase;
  using DataSyncRecord::saveBase;
};

// Saves a record into a row and loads it into an empty one. The fresh record shows that keys are
// written even for default values, which matters because loadBase throws on a row without the
// renamed key.
TEST(HelperDataSyncRecord, NineKeysRoundTrip) {
  RowRecord fresh(kId);
  VariantRow row;
  fresh.saveBase(row);
  EXPECT_EQ(row.getNumFields(), 9);
  EXPECT_EQ(row["BDR_RENAMED"].getInt(), 0);
  EXPECT_EQ(row["BDR_RENAMEDSTR"].getString(), "");
  EXPECT_EQ(row["BDR_DEFERREDDELETE"].getInt(), 0);

  // Neighbouring numbers and texts differ, so a value stored under the wrong key shows up.
  RowRecord full(kId, 41, "peer-u", 7, "peer-c", 1, 3, "old name.txt", 1);
  VariantRow fullRow;
  full.saveBase(fullRow);
  RowRecord back;
  back.loadBase(fullRow);
  // The getters below check single fields as well, so the test does not rest on which fields
  // operator== compares.
  EXPECT_TRUE(back == full);
  EXPECT_EQ(back.getUpdateVersion(), 41);
  EXPECT_EQ(back.getCreatedPeer(), "peer-c");
  EXPECT_TRUE(back.isDeleted());
  EXPECT_EQ(back.getRenamed(), 3);
  EXPECT_EQ(back.getRenamedText(), "old name.txt");
  EXPECT_EQ(back.getDeferredDelete(), 1);
}

// loadBase assigns each field as it reads it, so a throw leaves the record partly filled. Code
// that catches the exception must not take the record as unchanged or as complete.
TEST(HelperDataSyncRecord, PlatformRowLoadsSixKeysThenFailsAtRenamed) {
  // The platform's records write only the six keys.
  VariantRow row;
  row.setVariantField("BDR_ID", kId.toString());
  row.setVariantField("BDR_UTS", std::int64_t{12});
  row.setVariantField("BDR_UPEER", "server");
  row.setVariantField("BDR_CTS", std::int64_t{5});
  row.setVariantField("BDR_CPEER", "client");
  row.setVariantField("BDR_DELETED", 1);
  RowRecord record;
  EXPECT_ANY_THROW(record.loadBase(row));
  EXPECT_EQ(record.getID(), kId);
  EXPECT_EQ(record.getUpdateVersion(), 12);
  EXPECT_EQ(record.getCreatedPeer(), "client");
  EXPECT_TRUE(record.isDeleted());
}

// A record that is already deleted may be deleted again only when its deferred delete is set. The
// accepted call gives it a newer version and makes it dirty, while the refused one changes neither
// and logs an assert line.
TEST(HelperDataSyncStore, DeleteOfADeletedRecordNeedsDeferredDelete) {
  struct Case {
    int deferred;
    bool accepted;
  };
  for (const Case c : {Case{1, true}, Case{0, false}}) {
    SCOPED_TRACE(c.deferred);
    // Created anew for each case, so a line logged in one case cannot satisfy or break the check
    // of the other.
    hx::ntfs::testing::LogCapture log;
    DataSyncStore store("sync", "", "server");
    DataSyncRecordPtr stored =
        std::make_shared<DataSyncRecord>(kId, 3, "server", 1, "server", 1, 0, "", c.deferred);
    // insert leaves the dirty set empty, as the refused case shows, so a dirty entry later on
    // comes from deleteRecord.
    ASSERT_TRUE(store.insert(stored));
    // A separate object with the same id, so the checks on `again` show what deleteRecord writes
    // into the record it is given.
    DataSyncRecordPtr again = std::make_shared<DataSyncRecord>(*stored);
    EXPECT_EQ(store.deleteRecord(again), c.accepted);
    if (c.accepted) {
      EXPECT_TRUE(again->isDeleted());
      EXPECT_GT(again->getUpdateVersion(), 3);
      EXPECT_EQ(store.getDirtyRecords().count(kId), 1u);
      EXPECT_FALSE(log.has("DSS : ASSERT ********* RECORD NOT DELETED RECORD"));
    } else {
      EXPECT_EQ(again->getUpdateVersion(), 3);
      EXPECT_TRUE(store.getDirtyRecords().empty());
      EXPECT_TRUE(log.has("DSS : ASSERT ********* RECORD NOT DELETED RECORD"));
    }
  }
}

// Deleting keeps the record in the store as a deleted one: the active count falls to 0 while the
// total stays 1. The update peer becomes "server", the name the store was built with.
TEST(HelperDataSyncStore, LiveRecordIsDeletedAsOnThePlatform) {
  DataSyncStore store("sync", "", "server");
  DataSyncRecordPtr live = std::make_shared<DataSyncRecord>(kId);
  ASSERT_TRUE(store.addNewRecord(live));
  store.clearDirtyRecords();
  EXPECT_TRUE(store.deleteRecord(live));
  EXPECT_TRUE(live->isDeleted());
  EXPECT_EQ(live->getUpdatePeer(), "server");
  EXPECT_EQ(store.activeCount(), 0u);
  EXPECT_EQ(store.totalCount(), 1u);
}

}  // namespace
