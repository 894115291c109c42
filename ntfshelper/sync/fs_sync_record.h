// ntfshelper/sync/fs_sync_record.h: one file or folder of an external folder, and the path forms
// the realtime indexer moves between.
//
// A record carries the data-sync identity and versions of its base and the entry's kind, name,
// paths, size and time. Virtual paths ("/EXTERNAL/<folder>/src/plan.txt", "/" separators) are
// the server's; local paths ("src\plan.txt", "\" separators, relative to the external folder,
// "root" for the folder itself) are the keys by which the indexer matches records against the
// disk. Records are held by shared pointers and used by one thread at a time.
#pragma once

#include <Poco/UUID.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/datasync/data_sync_record.h"

namespace Nelvor::Sync {

class FSSyncRecord : public DataSync::DataSyncRecord {
 public:
  // From a finished base record (the database reader's form).
  FSSyncRecord(const DataSync::DataSyncRecord& base, const std::string& objectId, int type,
               const std::string& name, const std::string& parent, const std::string& fullPath,
               std::uint64_t size, std::uint64_t modified, const std::string& attribs,
               const std::string& flags, const std::string& friendly, const std::string& spare,
               const std::string& localParent, const std::string& localPath,
               const std::string& syncStatus);
  // A new record: the base has only the id; `objectId` is empty.
  FSSyncRecord(const Poco::UUID& id, int type, const std::string& name, const std::string& parent,
               const std::string& fullPath, std::uint64_t size, std::uint64_t modified,
               const std::string& attribs, const std::string& flags, const std::string& friendly,
               const std::string& spare, const std::string& localParent,
               const std::string& localPath, const std::string& syncStatus);
  ~FSSyncRecord() override;

  // The binary form: a VariantRow of the FS* keys and the base keys. `spare`, the local paths,
  // `objectId` and `syncStatus` are not part of it.
  std::shared_ptr<Data::RawData> toRawData() override;
  void fromRawData(std::shared_ptr<Data::RawData>& data) override;

  virtual int getType() const { return type_; }
  virtual void setType(int type) { type_ = type; }
  virtual const std::string& getObjectId() const { return objectId_; }
  virtual void setObjectId(const std::string& v) { objectId_ = v; }
  virtual const std::string& getName() const { return name_; }
  virtual void setName(const std::string& v) { name_ = v; }
  virtual const std::string& getParent() const { return parent_; }
  virtual void setParent(const std::string& v) { parent_ = v; }
  virtual const std::string& getLocalParent() const { return localParent_; }
  virtual void setLocalParent(const std::string& v) { localParent_ = v; }
  virtual const std::string& getFullPath() const { return fullPath_; }
  virtual void setFullPath(const std::string& v) { fullPath_ = v; }
  virtual const std::string& getLocalPath() const { return localPath_; }
  virtual void setLocalPath(const std::string& v) { localPath_ = v; }
  virtual std::uint64_t getSize() const { return size_; }
  virtual void setSize(std::uint64_t v) { size_ = v; }
  virtual std::uint64_t getModified() const { return modified_; }
  virtual void setModified(std::uint64_t v) { modified_ = v; }
  virtual const std::string& getAttribs() const { return attribs_; }
  virtual void setAttribs(const std::string& v) { attribs_ = v; }
  virtual const std::string& getFlags() const { return flags_; }
  virtual void setFlags(const std::string& v) { flags_ = v; }
  virtual const std::string& getFriendly() const { return friendly_; }
  virtual void setFriendly(const std::string& v) { friendly_ = v; }
  virtual const std::string& getSpare() const { return spare_; }
  virtual void setSpare(const std::string& v) { spare_ = v; }
  virtual const std::string& getSyncStatus() const { return syncStatus_; }
  virtual void setSyncStatus(const std::string& v) { syncStatus_ = v; }

  static constexpr const char* kType = "FSTYPE";
  static constexpr const char* kName = "FSNAME";
  static constexpr const char* kParent = "FSPARENT";
  static constexpr const char* kFullPath = "FSFULLPATH";
  static constexpr const char* kSize = "FSSIZE";
  static constexpr const char* kModified = "FSMODIFIED";
  static constexpr const char* kAttribs = "FSATTRIBS";
  static constexpr const char* kFlags = "FSFLAGS";
  static constexpr const char* kFriendly = "FSFRIENDLY";

 private:
  int type_ = 0;
  std::string name_;
  std::string parent_;
  std::string fullPath_;
  std::uint64_t size_ = 0;
  std::uint64_t modified_ = 0;
  std::string attribs_;
  std::string flags_;
  std::string friendly_;
  std::string spare_;
  std::string localPath_;
  std::string localParent_;
  std::string objectId_;
  std::string syncStatus_;
};

using FSSyncRecordPtr = std::shared_ptr<FSSyncRecord>;

// The sync status text of the records the indexer makes.
inline constexpr const char* kNewRecordSyncStatus = "server,0;";

// 100-nanosecond ticks since 1582-10-15 UTC of whole seconds since 1970-01-01 UTC; a time before
// 1582-10-15 is 0 and one past the last tick is the last tick.
std::uint64_t ticksFromUnixSeconds(std::int64_t seconds);

// Every "/" turned into "\".
std::string toBackslashes(const std::string& path);
// Every "\" turned into "/".
std::string toSlashes(const std::string& path);
// The relative form of a virtual path under the external folder `root`: "root" for the folder
// itself, "rootparent" for "/EXTERNAL", empty for "" and "/" and for paths not under `root`;
// otherwise the path with every occurrence of `root` removed and one leading separator dropped.
std::string relativeKey(const std::string& path, const std::string& root);
// The virtual path of a relative "/" path: `root`, then "/" and each non-empty piece (the whole
// text as one piece when it has separators only).
std::string joinUnderRoot(const std::string& relative, const std::string& root);

}  // namespace Nelvor::Sync
