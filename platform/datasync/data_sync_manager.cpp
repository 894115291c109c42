/*
 * Computes the records another peer lacks and merges records received from one. A received list
 * first passes checks on the store, then each record runs through applyDeltaRecord twice, first as
 * a trial and then for real, so conflicts surface before the store takes in any record. Both
 * passes share the same decision code, which keeps the trial's verdict in line with the real run
 * as long as strategies answer alike both times.
 */
#include "platform/datasync/data_sync_manager.h"

#include <Poco/Logger.h>

namespace Nelvor::DataSync {

namespace {
Poco::Logger& log() { return Poco::Logger::get("DataSync"); }

// DataSyncStats offers only getters and setters, so an increment is a read and a write through a
// matching pair of member pointers.
void add(DataSyncStats& stats, int (DataSyncStats::*get)() const, void (DataSyncStats::*set)(int)) {
  (stats.*set)((stats.*get)() + 1);
}

void countAdded(DataSyncStats& s) {
  add(s, &DataSyncStats::getRecordsAdded, &DataSyncStats::setRecordsAdded);
}
void countUpdated(DataSyncStats& s) {
  add(s, &DataSyncStats::getRecordsUpdated, &DataSyncStats::setRecordsUpdated);
}
void countDeleted(DataSyncStats& s) {
  add(s, &DataSyncStats::getRecordsDeleted, &DataSyncStats::setRecordsDeleted);
}
// Raises both conflict counts. The real pass begins with the in-conflict count at 0, so three
// settled conflicts end as 3 and 3.
void countConflictResolved(DataSyncStats& s) {
  add(s, &DataSyncStats::getRecordsInConflict, &DataSyncStats::setRecordsInConflict);
  add(s, &DataSyncStats::getRecordsInConflictResolved,
      &DataSyncStats::setRecordsInConflictResolved);
}
}  // namespace

std::vector<DataSyncRecordPtr> DataSyncManager::getDeltaRecordSet(DataSyncStore& store,
                                                                  const DataSyncStatusSet& other) {
  return store.getDeltaRecordSet(store.getSyncStatusSet().getDelta(other));
}

bool DataSyncManager::applyDeltaRecordSet(DataSyncStore& store, const DataSyncStatusSet& requested,
                                          const DataSyncStatusSet& remote,
                                          const std::string& remotePeer,
                                          const std::shared_ptr<DataSyncStrategy>& strategy,
                                          std::vector<DataSyncRecordPtr>& records,
                                          DataSyncStats& stats) {
  // Cleared ahead of the checks, so a refused call leaves empty lists and not those of an earlier
  // one.
  m_addedRecords.clear();
  m_removedRecords.clear();
  if (!store.getDirtyRecords().empty()) {
    log().warning("[DataSync] Store has 1 or more dirty records before Sync!");
    return false;
  }
  // The records were chosen for the status set sent with the request; if the store has moved on
  // since, they no longer fit it.
  if (requested != store.getSyncStatusSet()) {
    log().information("[DataSync] Requested Status Set Mismatch!");
    return false;
  }
  // With no records to apply, the sender's versions are still taken over. The stats stay untouched
  // on this path.
  if (records.empty()) {
    store.getSyncStatusSet().updateStatusSet(remote);
    return true;
  }
  stats.setTotalRecords(static_cast<int>(records.size()));

  // Pass 1: find the conflicts no strategy settles, changing nothing but their marks.
  DataSyncStats scratch;
  // Trial counts go to scratch, otherwise every record would be counted twice.
  int unresolved = 0;
  for (auto& record : records) {
    // In a trial, false means just one thing: a conflict without a winner. The loop goes on after
    // the first, so all such conflicts get marked in one call.
    if (applyDeltaRecord(store, remote, remotePeer, record, strategy, scratch, true)) continue;
    DataSyncRecordPtr local = store.getRecord(record->getID());
    if (local) {
      local->isConflict(true);
      store.markRecordAsDirty(local);
    }
    ++unresolved;
  }
  stats.setRecordsInConflict(unresolved);
  if (unresolved > 0) {
    log().information("[DataSync] Unable to resolve " + std::to_string(unresolved) + " conflicts!");
    return false;
  }

  // Pass 2: apply for real.
  for (auto& record : records) {
    // A failure here stops the loop, and the records before it remain applied.
    if (!applyDeltaRecord(store, remote, remotePeer, record, strategy, stats, false)) {
      log().error("[DataSync] Failed to Apply Delta Record in Pass2");
      return false;
    }
  }
  return true;
}

// Decides the fate of one record. With dryRun set it returns before changing the store, the
// records or the result lists, but it does call the strategy, which is therefore asked twice about
// a conflict that gets settled.
bool DataSyncManager::applyDeltaRecord(DataSyncStore& store, const DataSyncStatusSet& remote,
                                       const std::string& remotePeer, DataSyncRecordPtr& record,
                                       const std::shared_ptr<DataSyncStrategy>& strategy,
                                       DataSyncStats& stats, bool dryRun) {
  DataSyncRecordPtr local = store.getRecord(record->getID());
  if (!local) {
    countAdded(stats);
    if (dryRun) return true;
    m_addedRecords.push_back(record);
    return store.addSyncRecord(record);
  }

  // The sender had seen the local record's last change: its copy simply replaces it.
  const std::int64_t seen = remote.getVersion(local->getUpdatePeer());
  // A version of -1 means the sender knows nothing from that peer. If the local record was last
  // changed at version 50, a sender that has seen 50 or more may replace it, while one that has
  // seen 40 is in conflict.
  if (seen != -1 && seen >= local->getUpdateVersion()) {
    if (dryRun) return true;
    record->isConflict(false);
    countUpdated(stats);
    return store.updateSyncRecord(record);
  }

  // A conflict: the sender changed the record without having seen its last local change.
  const bool localDeleted = local->isDeleted();
  const bool remoteDeleted = record->isDeleted();
  if (localDeleted && remoteDeleted && remotePeer < store.getPeerName()) {
    countDeleted(stats);
    countConflictResolved(stats);
    if (dryRun) return true;
    record->isConflict(false);
    m_removedRecords.push_back(record);
    return store.updateSyncRecord(record);
  }
  if (!localDeleted && !remoteDeleted) {
    countConflictResolved(stats);
    // The record's own strategy goes before the caller's. Both may be null, and the conflict then
    // stays unresolved.
    std::shared_ptr<DataSyncStrategy> chosen = local->getConflictResolutionStrategy();
    if (chosen) {
      log().trace("[DataSync] Using Record Specific Strategy for " + local->getID().toString());
    } else {
      chosen = strategy;
      log().trace("[DataSync] Using Group Specific Strategy for " + local->getID().toString());
    }
    DataSyncRecord* winner = nullptr;
    if (chosen) chosen->resolveConflict(local.get(), record.get(), winner);
    if (!winner) {
      log().information("[DataSync] Unable to resolve conflict for " + local->getID().toString());
      return false;
    }
    if (dryRun) return true;
    local->isConflict(false);
    // The winner is recognised by its update peer, not by its address.
    if (winner->getUpdatePeer() == record->getUpdatePeer()) {
      countUpdated(stats);
      return store.updateSyncRecord(record);
    }
    // The local record won, but the incoming version is noted as seen so that the status set
    // covers it.
    store.getSyncStatusSet().updateStatusSet(record->getUpdatePeer(), record->getUpdateVersion());
    return true;
  }
  countConflictResolved(stats);
  if (localDeleted) {
    // A change made elsewhere brings back a record deleted here.
    countUpdated(stats);
    if (dryRun) return true;
    record->isConflict(false);
    return store.updateSyncRecord(record);
  }
  // Deleted elsewhere, alive here: the local record stays; the deletion is recorded as seen.
  if (!dryRun) {
    record->isConflict(false);
    store.getSyncStatusSet().updateStatusSet(record->getUpdatePeer(), record->getUpdateVersion());
  }
  return true;
}

}  // namespace Nelvor::DataSync
