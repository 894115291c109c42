// datasync/data_sync_record.h: one replicated record.
//
// Every record carries a UUID, the version and peer of its creation and of its last update,
// and a deletion mark: a deletion stays in its store as a marked record and replicates like a
// change. Versions are 100-nanosecond units since 1582-10-15 UTC (DataSyncStatusSet). Kinds of
// records derive from this class and transfer themselves as one VariantRow, whose base keys
// saveBase and loadBase handle. Records are shared between a store, its index and callers;
// one thread at a time.
//
// The NTFS helper builds these sources a second time with NELVOR_HELPER_DATASYNC defined: its
// records carry three more base fields (renamed, renamed text, deferred delete) and row keys,
// and its store's deleteRecord also takes a deleted record whose delete was deferred. The
// library's own build keeps the six keys.
#pragma once

#include <Poco/UUID.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Nelvor::Data {
class RawData;
class VariantRow;
}  // namespace Nelvor::Data

namespace Nelvor::DataSync {

class DataSyncStrategy;

class DataSyncRecord {
 public:
  DataSyncRecord();
  explicit DataSyncRecord(const Poco::UUID& id);
  DataSyncRecord(const Poco::UUID& id, std::int64_t updateVersion, const std::string& updatePeer,
                 std::int64_t createdVersion, const std::string& createdPeer, int deleted);
#ifdef NELVOR_HELPER_DATASYNC
  DataSyncRecord(const Poco::UUID& id, std::int64_t updateVersion, const std::string& updatePeer,
                 std::int64_t createdVersion, const std::string& createdPeer, int deleted,
                 int renamed, const std::string& renamedText, int deferredDelete);
#endif
  DataSyncRecord(const DataSyncRecord&) = default;
  DataSyncRecord& operator=(const DataSyncRecord&) = default;
  virtual ~DataSyncRecord();

  // The record's own conflict strategy; empty: the store owner's strategy applies.
  virtual std::shared_ptr<DataSyncStrategy> getConflictResolutionStrategy();
  // Notice that the record is (true) or no longer is (false) in an unresolved conflict.
  virtual void isConflict(bool inConflict);
  // The record for transfer; the base has none.
  virtual std::shared_ptr<Data::RawData> toRawData();
  virtual void fromRawData(std::shared_ptr<Data::RawData>& data);

  Poco::UUID& getID() { return m_id; }
  const Poco::UUID& getID() const { return m_id; }
  void setID(const Poco::UUID& id) { m_id = id; }
  std::int64_t getUpdateVersion() const { return m_updateVersion; }
  const std::string& getUpdatePeer() const { return m_updatePeer; }
  std::int64_t getCreatedVersion() const { return m_createdVersion; }
  const std::string& getCreatedPeer() const { return m_createdPeer; }
  bool isDeleted() const { return m_deleted == 1; }
#ifdef NELVOR_HELPER_DATASYNC
  int getRenamed() const { return m_renamed; }
  const std::string& getRenamedText() const { return m_renamedText; }
  int getDeferredDelete() const { return m_deferredDelete; }
  void setDeferredDelete(int deferredDelete) { m_deferredDelete = deferredDelete; }
#endif
  // Takes all base fields of another record.
  void copy(const DataSyncRecord& other);

  bool operator==(const DataSyncRecord& other) const;
  bool operator!=(const DataSyncRecord& other) const { return !(*this == other); }

  // Keys of the base fields in a transferred row.
  static constexpr const char* kId = "BDR_ID";
  static constexpr const char* kUpdateVersion = "BDR_UTS";
  static constexpr const char* kUpdatePeer = "BDR_UPEER";
  static constexpr const char* kCreatedVersion = "BDR_CTS";
  static constexpr const char* kCreatedPeer = "BDR_CPEER";
  static constexpr const char* kDeleted = "BDR_DELETED";
#ifdef NELVOR_HELPER_DATASYNC
  static constexpr const char* kRenamed = "BDR_RENAMED";
  static constexpr const char* kRenamedText = "BDR_RENAMEDSTR";
  static constexpr const char* kDeferredDelete = "BDR_DEFERREDDELETE";
#endif

 protected:
  // Writes the base fields into the row (replacing fields of those names).
  void saveBase(Data::VariantRow& row) const;
  // Reads them in the same order; a missing or mistyped key raises the typed getter's error
  // (fields read before it keep their new values), a bad id text the UUID parser's.
  void loadBase(Data::VariantRow& row);

 private:
  friend class DataSyncStore;

  Poco::UUID m_id;
  std::int64_t m_updateVersion = 0;
  std::string m_updatePeer;
  std::int64_t m_createdVersion = 0;
  std::string m_createdPeer;
  int m_deleted = 0;
#ifdef NELVOR_HELPER_DATASYNC
  int m_renamed = 0;
  std::string m_renamedText;
  int m_deferredDelete = 0;
#endif
};

using DataSyncRecordPtr = std::shared_ptr<DataSyncRecord>;

}  // namespace Nelvor::DataSync
