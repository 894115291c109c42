// datasync/data_sync_stats.h: the counts of one delta application.
#pragma once

namespace Nelvor::DataSync {

// Plain counters that start at zero. DataSyncManager adds to the added, updated and deleted counts
// without resetting them, so an object used for two applications holds their sums.
class DataSyncStats {
 public:
  int getTotalRecords() const { return m_totalRecords; }
  void setTotalRecords(int value) { m_totalRecords = value; }
  int getRecordsAdded() const { return m_recordsAdded; }
  void setRecordsAdded(int value) { m_recordsAdded = value; }
  int getRecordsUpdated() const { return m_recordsUpdated; }
  void setRecordsUpdated(int value) { m_recordsUpdated = value; }
  int getRecordsDeleted() const { return m_recordsDeleted; }
  void setRecordsDeleted(int value) { m_recordsDeleted = value; }
  // After an application stopped by conflicts this is the number left unresolved; after a
  // completed one it equals the conflicts settled in that run.
  int getRecordsInConflict() const { return m_recordsInConflict; }
  void setRecordsInConflict(int value) { m_recordsInConflict = value; }
  int getRecordsInConflictResolved() const { return m_recordsInConflictResolved; }
  void setRecordsInConflictResolved(int value) { m_recordsInConflictResolved = value; }

 private:
  int m_totalRecords = 0;
  int m_recordsAdded = 0;
  int m_recordsUpdated = 0;
  int m_recordsDeleted = 0;
  int m_recordsInConflict = 0;
  int m_recordsInConflictResolved = 0;
};

}  // namespace Nelvor::DataSync
