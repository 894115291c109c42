/*
 * Carries the data of one synchronised file or folder, turns it into a row of variant fields and
 * back, and supplies the time and path conversions around it. In the row the parent and full path
 * have slashes; reading it back gives them backslashes. The spare text, local paths, object id and
 * sync status are not put in the row by this class, so fromRawData leaves them as they were. The
 * free functions keep no state: relativeKey takes a root off a stored path, and joinUnderRoot puts
 * one in front.
 */
#include "ntfshelper/sync/fs_sync_record.h"

#include <Poco/String.h>

#include <limits>

#include "platform/data/raw_data.h"
#include "platform/data/variant.h"

namespace Nelvor::Sync {

// Takes the base part, with its versions and peers, from an existing record. Most arguments are
// strings, so a swapped pair still compiles; note that localParent comes before localPath.
FSSyncRecord::FSSyncRecord(const DataSync::DataSyncRecord& base, const std::string& objectId,
                           int type, const std::string& name, const std::string& parent,
                           const std::string& fullPath, std::uint64_t size, std::uint64_t modified,
                           const std::string& attribs, const std::string& flags,
                           const std::string& friendly, const std::string& spare,
                           const std::string& localParent, const std::string& localPath,
                           const std::string& syncStatus)
    : DataSync::DataSyncRecord(base),
      type_(type),
      name_(name),
      parent_(parent),
      fullPath_(fullPath),
      size_(size),
      modified_(modified),
      attribs_(attribs),
      flags_(flags),
      friendly_(friendly),
      spare_(spare),
      localPath_(localPath),
      localParent_(localParent),
      objectId_(objectId),
      syncStatus_(syncStatus) {}

// For a record known only by its UUID: the base part is new and the object id is empty, which
// stands for "not stored".
FSSyncRecord::FSSyncRecord(const Poco::UUID& id, int type, const std::string& name,
                           const std::string& parent, const std::string& fullPath,
                           std::uint64_t size, std::uint64_t modified, const std::string& attribs,
                           const std::string& flags, const std::string& friendly,
                           const std::string& spare, const std::string& localParent,
                           const std::string& localPath, const std::string& syncStatus)
    : FSSyncRecord(DataSync::DataSyncRecord(id), "", type, name, parent, fullPath, size, modified,
                   attribs, flags, friendly, spare, localParent, localPath, syncStatus) {}

FSSyncRecord::~FSSyncRecord() = default;

std::shared_ptr<Data::RawData> FSSyncRecord::toRawData() {
  Data::VariantRow row;
  row.setVariantField(kType, Data::VariantField(type_));
  row.setVariantField(kName, Data::VariantField(name_));
  row.setVariantField(kParent, Data::VariantField(toSlashes(parent_)));
  row.setVariantField(kFullPath, Data::VariantField(toSlashes(fullPath_)));
  // The row holds signed numbers. A value above the signed range goes out negative and the cast in
  // fromRawData restores it: the last tick, 2^64 - 1, travels as -1.
  row.setVariantField(kSize, Data::VariantField(static_cast<std::int64_t>(size_)));
  row.setVariantField(kModified, Data::VariantField(static_cast<std::int64_t>(modified_)));
  row.setVariantField(kAttribs, Data::VariantField(attribs_));
  row.setVariantField(kFlags, Data::VariantField(flags_));
  row.setVariantField(kFriendly, Data::VariantField(friendly_));
  // Must come before getSize, because the buffer is made to fit the fields the row has by then.
  saveBase(row);
  auto data = std::make_shared<Data::RawData>(row.getSize());
  row.write(data);
  return data;
}

void FSSyncRecord::fromRawData(std::shared_ptr<Data::RawData>& data) {
  Data::VariantRow row;
  row.read(data);
  loadBase(row);
  type_ = row[kType].getInt();
  name_ = row[kName].getString();
  parent_ = toBackslashes(row[kParent].getString());
  fullPath_ = toBackslashes(row[kFullPath].getString());
  size_ = static_cast<std::uint64_t>(row[kSize].getInt64());
  modified_ = static_cast<std::uint64_t>(row[kModified].getInt64());
  attribs_ = row[kAttribs].getString();
  flags_ = row[kFlags].getString();
  friendly_ = row[kFriendly].getString();
}

// Counts steps of 100 ns from 1582-10-15. For 1672531200 the sum is 13891824000 seconds, which
// gives 138918240000000000.
std::uint64_t ticksFromUnixSeconds(std::int64_t seconds) {
  constexpr std::int64_t kSecondsBefore1970 = 12219292800;  // from 1582-10-15
  constexpr std::uint64_t kTicksPerSecond = 10000000;
  // A stored time beyond what the ticks can count is the first or the last tick.
  if (seconds < -kSecondsBefore1970) return 0;
  // A negative time wraps when cast and the addition wraps it back: -1 gives 12219292799. The
  // check above rules out sums below zero.
  const auto since = static_cast<std::uint64_t>(seconds) + kSecondsBefore1970;
  // Compared by division because the product itself could overflow; the limit is 1844674407370
  // seconds.
  if (since > std::numeric_limits<std::uint64_t>::max() / kTicksPerSecond)
    return std::numeric_limits<std::uint64_t>::max();
  return since * kTicksPerSecond;
}

std::string toBackslashes(const std::string& path) {
  return Poco::replace(path, std::string("/"), std::string("\\"));
}

std::string toSlashes(const std::string& path) {
  return Poco::replace(path, std::string("\\"), std::string("/"));
}

// With the root "/EXTERNAL/Projects", "/EXTERNAL/Projects/src/plan.txt" gives "src/plan.txt". The
// separators are left as they are; a path that does not contain the root gives an empty text.
std::string relativeKey(const std::string& path, const std::string& root) {
  // Tested first, so a root of "/EXTERNAL" itself gives "root" and not "rootparent".
  if (path == root) return "root";
  if (path == "/EXTERNAL") return "rootparent";
  if (path.empty() || path == "/") return "";
  if (path.find(root) == std::string::npos) return "";
  // Poco::replace does not accept an empty search text, hence the separate case for an empty root.
  std::string rest = root.empty() ? path : Poco::replace(path, root, std::string());
  if (!rest.empty() && (rest[0] == '\\' || rest[0] == '/')) rest.erase(0, 1);
  return rest;
}

// Drops empty parts, so "src//deep/" under "/EXTERNAL/P" gives "/EXTERNAL/P/src/deep", and an
// empty `relative` gives the root. Only "/" separates parts; a path with backslashes has to go
// through toSlashes first.
std::string joinUnderRoot(const std::string& relative, const std::string& root) {
  std::string out = root;
  bool any = false;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t slash = relative.find('/', start);
    if (slash == std::string::npos) slash = relative.size();
    if (slash > start) {
      out += "/";
      out.append(relative, start, slash - start);
      any = true;
    }
    start = slash + 1;
  }
  if (!any && !relative.empty()) out += "/" + relative;
  return out;
}

}  // namespace Nelvor::Sync
