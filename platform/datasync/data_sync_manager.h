// datasync/data_sync_manager.h: brings two peers' copies of a store together by deltas.
//
// The side that wants to catch up sends its status set; the other answers with
// getDeltaRecordSet and its own status set; the asker applies them with applyDeltaRecordSet in
// two passes: a dry pass that only looks for conflicts no strategy can settle, and, when there
// are none, the real pass. Failures are a false result and one line on the logger "DataSync".
// No locking: the caller serialises access to the manager and the store.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/datasync/data_sync_record.h"
#include "platform/datasync/data_sync_stats.h"
#include "platform/datasync/data_sync_status_set.h"
#include "platform/datasync/data_sync_store.h"
#include "platform/datasync/data_sync_strategy.h"

namespace Nelvor::DataSync {

class DataSyncManager {
 public:
  // The store's records that the holder of `other` lacks.
  std::vector<DataSyncRecordPtr> getDeltaRecordSet(DataSyncStore& store,
                                                   const DataSyncStatusSet& other);

  // Applies received records. `requested` is the status set this side sent when it asked,
  // `remote` the sender's, `remotePeer` the sender's peer name; `strategy` settles conflicts of
  // records without a strategy of their own. True when every record was applied.
  bool applyDeltaRecordSet(DataSyncStore& store, const DataSyncStatusSet& requested,
                           const DataSyncStatusSet& remote, const std::string& remotePeer,
                           const std::shared_ptr<DataSyncStrategy>& strategy,
                           std::vector<DataSyncRecordPtr>& records, DataSyncStats& stats);

  // The records the last application added, and those it recorded as deleted on both sides.
  std::vector<DataSyncRecordPtr> getAddedRecords() const { return m_addedRecords; }
  std::vector<DataSyncRecordPtr> getRemovedRecords() const { return m_removedRecords; }

 private:
  bool applyDeltaRecord(DataSyncStore& store, const DataSyncStatusSet& remote,
                        const std::string& remotePeer, DataSyncRecordPtr& record,
                        const std::shared_ptr<DataSyncStrategy>& strategy, DataSyncStats& stats,
                        bool dryRun);

  std::vector<DataSyncRecordPtr> m_addedRecords;
  std::vector<DataSyncRecordPtr> m_removedRecords;
};

}  // namespace Nelvor::DataSync
