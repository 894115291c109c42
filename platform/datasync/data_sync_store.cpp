/*
 * Keeps the record map, the version index and the status set in step. A local change takes a
 * version from the status set, stamps the record, writes the version back and moves the record's
 * index entry to the new key; a received change does the same with the stamp it brings. Map and
 * index share the record objects, but an index key is a copy that does not follow a new stamp, so
 * the old version must be saved before stamping. Ranges from DataSyncStatusSet::getDelta are then
 * answered from the index by getDeltaRecordSet.
 */
#include "platform/datasync/data_sync_store.h"

#include <Poco/Logger.h>

#include <iterator>

namespace Nelvor::DataSync {

namespace {
void logError(const char* text) { Poco::Logger::get("Sync").error(text); }
}  // namespace

DataSyncStore::DataSyncStore() = default;

DataSyncStore::DataSyncStore(const std::string& storeName, const std::string& statusText,
                             const std::string& peerName)
    : m_storeName(storeName), m_statusSet(statusText), m_peerName(peerName) {}

void DataSyncStore::init(const std::string& storeName, const std::string& statusText,
                         const std::string& peerName) {
  // Parsing into a local first means that a bad text throws before any member has changed.
  DataSyncStatusSet statusSet(statusText);
  m_storeName = storeName;
  m_statusSet = std::move(statusSet);
  m_peerName = peerName;
}

unsigned int DataSyncStore::activeCount() const {
  unsigned int count = 0;
  // Counts by walking the whole map, so the cost grows with the deleted records as well.
  for (const auto& [id, record] : m_records) {
    if (record->m_deleted == 0) ++count;
  }
  return count;
}

DataSyncRecordPtr DataSyncStore::getRecord(const Poco::UUID& id) const {
  const auto it = m_records.find(id);
  return it == m_records.end() ? nullptr : it->second;
}

DataSyncRecordPtr DataSyncStore::getRecord(int index) const {
  // The upper bound is tested first and silently, so a caller may step through positions until it
  // gets an empty pointer; only a negative index is logged.
  if (index >= static_cast<int>(totalCount())) return nullptr;
  if (index < 0) {
    logError("DSS : ASSERT ********* GET SYNC RECORD FAILED");
    return nullptr;
  }
  // Map iterators move one step at a time, so a high position costs a walk over all the records
  // before it.
  return std::next(m_records.begin(), index)->second;
}

void DataSyncStore::index(const DataSyncRecordPtr& record, std::int64_t version) {
  m_versionIndex.emplace(version, record);
}

void DataSyncStore::removeIndex(const Poco::UUID& id, std::int64_t fromVersion,
                                const char* failure) {
  // Several records can share a version, so the id picks the entry and the scan goes on upwards
  // until it matches. A fromVersion below the real key still finds the entry, only more slowly;
  // one above it misses the entry.
  for (auto it = m_versionIndex.lower_bound(fromVersion); it != m_versionIndex.end(); ++it) {
    if (it->second->getID() == id) {
      m_versionIndex.erase(it);
      return;
    }
  }
  logError(failure);
}

bool DataSyncStore::insert(DataSyncRecordPtr& record) {
  if (m_records.count(record->getID())) return false;
  m_records[record->getID()] = record;
  // Indexed under the version the record was loaded with; no new one is drawn.
  index(record, record->m_updateVersion);
  return true;
}

bool DataSyncStore::addNewRecord(DataSyncRecordPtr& record) {
  const auto it = m_records.find(record->getID());
  if (it != m_records.end() && record->m_deleted == 0) {
    logError("DSS : ASSERT ********* ADD NEW RECORD ALREADY EXISTS");
    return false;
  }
  // Drawn before either branch, so a new record and a revived one are stamped by the same rule,
  // and written back only once the change is done.
  const std::int64_t version = m_statusSet.getNextVersion(m_peerName);
  if (it == m_records.end()) {
    record->m_createdPeer = m_peerName;
    record->m_updatePeer = m_peerName;
    record->m_createdVersion = version;
    record->m_updateVersion = version;
    record->m_deleted = 0;
    m_records[record->getID()] = record;
    index(record, version);
  } else {
    // A deleted record added again: the stored one comes back to life.
    DataSyncRecordPtr stored = it->second;
    // Read before the new stamp overwrites it; removeIndex needs the key under which the entry was
    // filed. The creation peer and version of the stored record stay as they were.
    const std::int64_t oldVersion = stored->m_updateVersion;
    stored->m_deleted = 0;
    stored->m_updatePeer = m_peerName;
    stored->m_updateVersion = version;
    removeIndex(stored->getID(), oldVersion,
                "DSS : ASSERT ********* UPDATE SYNC RECORD REMOVE SYNC RECORD FAILED");
    index(stored, version);
  }
  markRecordAsDirty(record);
  m_statusSet.updateStatusSet(m_peerName, version);
  return true;
}

bool DataSyncStore::updateRecord(DataSyncRecordPtr& record) {
  if (!m_records.count(record->getID())) {
    logError("DSS : ASSERT ********* UPDATE SYNC RECORD DOESNOT EXIST");
    return false;
  }
  m_records[record->getID()] = record;
  // This is the version the passed object carries, so it must not be above the key under which the
  // record is indexed, or removeIndex would start its search too late.
  const std::int64_t oldVersion = record->m_updateVersion;
  const std::int64_t version = m_statusSet.getNextVersion(m_peerName);
  record->m_deleted = 0;
  record->m_updatePeer = m_peerName;
  record->m_updateVersion = version;
  // Writing the version back makes the next draw greater even within one clock tick: after 100 is
  // stored, a second change at time 100 gets 101.
  m_statusSet.updateStatusSet(m_peerName, version);
  removeIndex(record->getID(), oldVersion,
              "DSS : ASSERT ********* UPDATE SYNC RECORD REMOVE SYNC RECORD FAILED");
  index(record, version);
  markRecordAsDirty(record);
  return true;
}

bool DataSyncStore::deleteRecord(DataSyncRecordPtr& record) {
  if (!m_records.count(record->getID())) {
    logError("DSS : ASSERT ********* RECORD NOT FOUND RECORD");
    return false;
  }
  m_records[record->getID()] = record;
#ifdef NELVOR_HELPER_DATASYNC
  // The helper deletes again a record whose delete was deferred.
  const bool refused = record->m_deleted != 0 && record->m_deferredDelete == 0;
#else
  // A record already deleted is refused, so repeating a deletion draws no further version and
  // leaves the index alone.
  const bool refused = record->m_deleted != 0;
#endif
  if (refused) {
    logError("DSS : ASSERT ********* RECORD NOT DELETED RECORD");
    return false;
  }
  const std::int64_t oldVersion = record->m_updateVersion;
  const std::int64_t version = m_statusSet.getNextVersion(m_peerName);
  record->m_deleted = 1;
  record->m_updatePeer = m_peerName;
  record->m_updateVersion = version;
  m_statusSet.updateStatusSet(m_peerName, version);
  removeIndex(record->getID(), oldVersion,
              "DSS : ASSERT ********* DELETE SYNC RECORD REMOVE SYNC RECORD FAILED");
  // The deleted record stays indexed under its new version, which is how getDeltaRecordSet passes
  // the deletion on to other peers.
  index(record, version);
  markRecordAsDirty(record);
  return true;
}

bool DataSyncStore::addSyncRecord(DataSyncRecordPtr& record) {
  if (m_records.count(record->getID())) {
    logError("DSS : ASSERT ********* RECORD ALREADY EXISTS");
    return false;
  }
  m_records[record->getID()] = record;
  index(record, record->m_updateVersion);
  // Progress is noted for the peer that made the change, not for the local one, so a later
  // getDelta against this set leaves the change out.
  m_statusSet.updateStatusSet(record->m_updatePeer, record->m_updateVersion);
  markRecordAsDirty(record);
  return true;
}

bool DataSyncStore::updateSyncRecord(DataSyncRecordPtr& record) {
  const auto it = m_records.find(record->getID());
  if (it == m_records.end()) {
    logError("DSS : ASSERT ********* UPDATE SYNC RECORD DOESNOT EXIST");
    return false;
  }
  m_statusSet.updateStatusSet(record->m_updatePeer, record->m_updateVersion);
  // Must run before the next assignment: the old key is read from the stored record, which is then
  // replaced by the received one.
  removeIndex(record->getID(), it->second->m_updateVersion,
              "DSS : ASSERT ********* UPDATE SYNC RECORD REMOVE SYNC RECORD FAILED");
  it->second = record;
  index(record, record->m_updateVersion);
  markRecordAsDirty(record);
  return true;
}

void DataSyncStore::markRecordAsDirty(DataSyncRecordPtr& record) {
  m_dirtyRecords.emplace(record->getID(), record);
}

std::vector<DataSyncRecordPtr> DataSyncStore::getDeltaRecordSet(
    const std::vector<DataSyncStatusDelta>& deltas) const {
  std::vector<DataSyncRecordPtr> out;
  for (const auto& delta : deltas) {
    // upper_bound makes the end include toVersion, while lower_bound below also yields entries
    // equal to fromVersion, which the condition inside drops. A toVersion below fromVersion must
    // not be passed, because the loop could then start beyond its end.
    const auto end = m_versionIndex.upper_bound(delta.toVersion);
    for (auto it = m_versionIndex.lower_bound(delta.fromVersion); it != end; ++it) {
      const DataSyncRecordPtr& record = it->second;
      // The index mixes all peers, so each entry in the range is checked for its updater. A record
      // that two deltas both cover cannot occur twice unless the same peer is listed twice with
      // overlapping ranges.
      if (record->m_updatePeer == delta.peer && record->m_updateVersion != delta.fromVersion) {
        out.push_back(record);
      }
    }
  }
  return out;
}

bool DataSyncStore::operator==(const DataSyncStore& other) const {
  // The cheap comparison comes first; store name, local peer and dirty records play no part in
  // equality.
  if (m_statusSet != other.m_statusSet) return false;
  for (const auto& [id, record] : m_records) {
    const auto it = other.m_records.find(id);
    if (it == other.m_records.end() || *it->second != *record) return false;
  }
  return true;
}

}  // namespace Nelvor::DataSync
