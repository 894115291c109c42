// datasync/data_sync_store.h: the records of one kind for one local peer.
//
// A store holds its records by UUID, an index of them by update version, the records changed
// since the owner last saved (dirty), its name, its status set and the local peer's name.
// Local changes (addNewRecord, updateRecord, deleteRecord) stamp records with the local peer
// and a new version; received ones (addSyncRecord, updateSyncRecord) keep the stamps they
// bring. Records are never removed: a deletion is a record with the deleted mark. Failures are
// a false result and one error line on the logger "Sync". No locking: the owner serialises
// access. Record arguments must not be empty.
#pragma once

#include <Poco/UUID.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/datasync/data_sync_record.h"
#include "platform/datasync/data_sync_status_set.h"

namespace Nelvor::DataSync {

class DataSyncStore {
 public:
  using RecordMap = std::map<Poco::UUID, DataSyncRecordPtr>;

  DataSyncStore();
  // The status text is parsed as DataSyncStatusSet::init does (and throws as it does).
  DataSyncStore(const std::string& storeName, const std::string& statusText,
                const std::string& peerName);
  DataSyncStore(const DataSyncStore&) = default;
  DataSyncStore(DataSyncStore&&) = default;
  DataSyncStore& operator=(const DataSyncStore&) = default;
  DataSyncStore& operator=(DataSyncStore&&) = default;

  // Replaces the name, the status set and the peer name; records, index and dirty records stay.
  void init(const std::string& storeName, const std::string& statusText,
            const std::string& peerName);

  const std::string& getStoreName() const { return m_storeName; }
  const std::string& getPeerName() const { return m_peerName; }
  DataSyncStatusSet& getSyncStatusSet() { return m_statusSet; }
  const RecordMap& getRecords() const { return m_records; }
  const RecordMap& getDirtyRecords() const { return m_dirtyRecords; }

  unsigned int totalCount() const { return static_cast<unsigned int>(m_records.size()); }
  unsigned int activeCount() const;

  DataSyncRecordPtr getRecord(const Poco::UUID& id) const;
  // The record at that position in UUID order; empty outside 0..totalCount-1.
  DataSyncRecordPtr getRecord(int index) const;

  // Loading from storage: stores and indexes the record; the status set and the dirty records
  // are not touched. False when a record with that id is stored.
  bool insert(DataSyncRecordPtr& record);

  bool addNewRecord(DataSyncRecordPtr& record);
  bool updateRecord(DataSyncRecordPtr& record);
  bool deleteRecord(DataSyncRecordPtr& record);
  bool addSyncRecord(DataSyncRecordPtr& record);
  bool updateSyncRecord(DataSyncRecordPtr& record);

  void markRecordAsDirty(DataSyncRecordPtr& record);
  void clearDirtyRecords() { m_dirtyRecords.clear(); }

  // The records the deltas cover: per delta, those last updated by its peer with a version
  // above its from version and up to its to version, in version order.
  std::vector<DataSyncRecordPtr> getDeltaRecordSet(
      const std::vector<DataSyncStatusDelta>& deltas) const;

  // Equal status sets, and every record here has an equal record there (the other store may
  // hold more).
  bool operator==(const DataSyncStore& other) const;
  bool operator!=(const DataSyncStore& other) const { return !(*this == other); }

 private:
  void index(const DataSyncRecordPtr& record, std::int64_t version);
  // Erases the first index entry of the id at or above the version; logs `failure` if none.
  void removeIndex(const Poco::UUID& id, std::int64_t fromVersion, const char* failure);

  RecordMap m_dirtyRecords;
  RecordMap m_records;
  std::multimap<std::int64_t, DataSyncRecordPtr> m_versionIndex;
  std::string m_storeName;
  DataSyncStatusSet m_statusSet;
  std::string m_peerName;
};

}  // namespace Nelvor::DataSync
