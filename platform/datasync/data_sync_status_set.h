// datasync/data_sync_status_set.h: per peer, the highest version of its changes a store has
// seen, and the version ranges one side lacks.
//
// Text form: "peer,version;" per peer in byte order of the names ("alpha,5;beta,7;"); the
// empty set is the empty text. Value classes; one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Nelvor::DataSync {

// The changes of `peer` with a version above `fromVersion` and up to `toVersion`.
struct DataSyncStatusDelta {
  DataSyncStatusDelta(std::string peerName, std::int64_t from, std::int64_t to)
      : peer(std::move(peerName)), fromVersion(from), toVersion(to) {}
  std::string peer;
  std::int64_t fromVersion;
  std::int64_t toVersion;
};

class DataSyncStatusSet {
 public:
  DataSyncStatusSet() = default;
  // Parses the text (see init).
  explicit DataSyncStatusSet(const std::string& text);

  // Adds the pairs of a text form; a peer already present keeps its version. Pieces are split
  // at ';' (empty ones dropped, blanks around them trimmed) and at ','; a version that is not a
  // whole decimal int64 throws boost::bad_lexical_cast, keeping the pairs added before.
  void init(const std::string& text);
  std::string toString() const;

  // -1 for an unknown peer.
  std::int64_t getVersion(const std::string& peer) const;
  // The version of the peer's next local change: the current time as a version, or the
  // stored version plus one when that is not below it (versions of one peer always grow).
  std::int64_t getNextVersion(const std::string& peer) const;
  // Sets the peer's version (adding the peer), also to a lower one.
  void updateStatusSet(const std::string& peer, std::int64_t version);
  // Adds the other's unknown peers and raises versions that the other has higher.
  void updateStatusSet(const DataSyncStatusSet& other);
  // Per peer of this set, in peer order, the range the holder of `other` lacks.
  std::vector<DataSyncStatusDelta> getDelta(const DataSyncStatusSet& other) const;

  bool operator==(const DataSyncStatusSet& other) const { return toString() == other.toString(); }
  bool operator!=(const DataSyncStatusSet& other) const { return !(*this == other); }

  const std::map<std::string, std::int64_t>& entries() const { return m_versions; }

  // The current UTC time as a version: 100-nanosecond units since 1582-10-15 00:00:00 UTC.
  static std::int64_t currentVersion();

 private:
  std::map<std::string, std::int64_t> m_versions;
};

}  // namespace Nelvor::DataSync
