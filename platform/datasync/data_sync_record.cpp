/*
 * Implements the base part of a replicated record: construction, copying, comparison and transfer
 * through a VariantRow. The same field list appears in copy, operator==, saveBase and loadBase, so
 * a new base field has to be added to all four, under the same macro if it belongs to the helper
 * build. The virtual methods here are neutral defaults for derived kinds.
 */
#include "platform/datasync/data_sync_record.h"

#include "platform/data/raw_data.h"
#include "platform/data/variant.h"

namespace Nelvor::DataSync {

DataSyncRecord::DataSyncRecord() = default;

DataSyncRecord::DataSyncRecord(const Poco::UUID& id) : m_id(id) {}

// The deletion mark is stored as given, but isDeleted accepts exactly 1: a value of 2 is kept and
// transferred, yet does not count as deleted.
DataSyncRecord::DataSyncRecord(const Poco::UUID& id, std::int64_t updateVersion,
                               const std::string& updatePeer, std::int64_t createdVersion,
                               const std::string& createdPeer, int deleted)
    : m_id(id),
      m_updateVersion(updateVersion),
      m_updatePeer(updatePeer),
      m_createdVersion(createdVersion),
      m_createdPeer(createdPeer),
      m_deleted(deleted) {}

#ifdef NELVOR_HELPER_DATASYNC
// A delegating constructor cannot also initialise members in its list, so the three extra fields
// are assigned in the body.
DataSyncRecord::DataSyncRecord(const Poco::UUID& id, std::int64_t updateVersion,
                               const std::string& updatePeer, std::int64_t createdVersion,
                               const std::string& createdPeer, int deleted, int renamed,
                               const std::string& renamedText, int deferredDelete)
    : DataSyncRecord(id, updateVersion, updatePeer, createdVersion, createdPeer, deleted) {
  m_renamed = renamed;
  m_renamedText = renamedText;
  m_deferredDelete = deferredDelete;
}
#endif

DataSyncRecord::~DataSyncRecord() = default;

std::shared_ptr<DataSyncStrategy> DataSyncRecord::getConflictResolutionStrategy() {
  return nullptr;
}

// The base keeps no conflict state. DataSyncManager calls this on local and received records
// alike, so a derived kind that tracks conflicts must expect both.
void DataSyncRecord::isConflict(bool) {}

std::shared_ptr<Data::RawData> DataSyncRecord::toRawData() { return nullptr; }

// Leaves record and buffer as they are; a kind that transfers itself overrides this together with
// toRawData.
void DataSyncRecord::fromRawData(std::shared_ptr<Data::RawData>&) {}

// Takes over the identity as well, and leaves the data of derived classes alone.
void DataSyncRecord::copy(const DataSyncRecord& other) {
  m_id = other.m_id;
  m_updateVersion = other.m_updateVersion;
  m_updatePeer = other.m_updatePeer;
  m_createdVersion = other.m_createdVersion;
  m_createdPeer = other.m_createdPeer;
  m_deleted = other.m_deleted;
#ifdef NELVOR_HELPER_DATASYNC
  m_renamed = other.m_renamed;
  m_renamedText = other.m_renamedText;
  m_deferredDelete = other.m_deferredDelete;
#endif
}

// Looks at base fields only, so two records of a derived kind can be equal here while their own
// data differ.
bool DataSyncRecord::operator==(const DataSyncRecord& other) const {
  return m_id == other.m_id && m_updateVersion == other.m_updateVersion &&
         m_updatePeer == other.m_updatePeer && m_createdVersion == other.m_createdVersion &&
         m_createdPeer == other.m_createdPeer && m_deleted == other.m_deleted
#ifdef NELVOR_HELPER_DATASYNC
         && m_renamed == other.m_renamed && m_renamedText == other.m_renamedText &&
         m_deferredDelete == other.m_deferredDelete
#endif
      ;
}

// The field types matter: versions go in as int64 and the marks as int, and loadBase must use the
// matching getters because these do not convert.
void DataSyncRecord::saveBase(Data::VariantRow& row) const {
  row.setVariantField(kId, Data::VariantField(m_id.toString()));
  row.setVariantField(kUpdateVersion, Data::VariantField(m_updateVersion));
  row.setVariantField(kUpdatePeer, Data::VariantField(m_updatePeer));
  row.setVariantField(kCreatedVersion, Data::VariantField(m_createdVersion));
  row.setVariantField(kCreatedPeer, Data::VariantField(m_createdPeer));
  row.setVariantField(kDeleted, Data::VariantField(m_deleted));
#ifdef NELVOR_HELPER_DATASYNC
  row.setVariantField(kRenamed, Data::VariantField(m_renamed));
  row.setVariantField(kRenamedText, Data::VariantField(m_renamedText));
  row.setVariantField(kDeferredDelete, Data::VariantField(m_deferredDelete));
#endif
}

void DataSyncRecord::loadBase(Data::VariantRow& row) {
  // The index operator inserts an empty field for a missing key before the getter throws, which is
  // why the row is not const and may gain an entry on failure.
  m_id = Poco::UUID(row[kId].getString());
  m_updateVersion = row[kUpdateVersion].getInt64();
  m_updatePeer = row[kUpdatePeer].getString();
  m_createdVersion = row[kCreatedVersion].getInt64();
  m_createdPeer = row[kCreatedPeer].getString();
  m_deleted = row[kDeleted].getInt();
#ifdef NELVOR_HELPER_DATASYNC
  // A row without the helper's keys fails here, after the six common fields have already been
  // replaced.
  m_renamed = row[kRenamed].getInt();
  m_renamedText = row[kRenamedText].getString();
  m_deferredDelete = row[kDeferredDelete].getInt();
#endif
}

}  // namespace Nelvor::DataSync
