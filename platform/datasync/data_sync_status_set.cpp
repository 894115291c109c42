/*
 * Turns a "peer,version;" text into a map from peer to version and back, and compares such maps to
 * find what one side has not yet received. A store asks getNextVersion for a stamp and writes it
 * back through updateStatusSet, so the map acts as both record of progress and version counter.
 * Because the map is sorted by peer, equal sets print equal texts, which the header's comparison
 * relies on.
 */
#include "platform/datasync/data_sync_status_set.h"

#include <Poco/String.h>
#include <Poco/StringTokenizer.h>
#include <Poco/Timestamp.h>

#include <boost/lexical_cast.hpp>

namespace Nelvor::DataSync {

namespace {
// Microseconds from 1582-10-15 (the time base of version-1 UUIDs) to 1970-01-01.
constexpr std::int64_t kGregorianOffsetMicros = 12219292800000000LL;
}  // namespace

DataSyncStatusSet::DataSyncStatusSet(const std::string& text) { init(text); }

std::int64_t DataSyncStatusSet::currentVersion() {
  // Poco counts microseconds since 1970; the offset moves the base and the factor 10 gives
  // 100-nanosecond units, so the 1970 epoch itself becomes 122192928000000000.
  return (Poco::Timestamp().epochMicroseconds() + kGregorianOffsetMicros) * 10;
}

void DataSyncStatusSet::init(const std::string& text) {
  const Poco::StringTokenizer pieces(
      text, ";", Poco::StringTokenizer::TOK_IGNORE_EMPTY | Poco::StringTokenizer::TOK_TRIM);
  for (const std::string& piece : pieces) {
    const size_t comma = piece.find(',');
    const std::string peer = piece.substr(0, comma);
    std::string version;
    if (comma != std::string::npos) {
      const size_t next = piece.find(',', comma + 1);
      // For "a,5,9" the commas are at 1 and 3, so substr(2, 1) yields "5" and the rest is ignored;
      // without a second comma, npos takes everything to the end.
      version = piece.substr(comma + 1, next == std::string::npos ? next : next - comma - 1);
    }
    // A piece without a version part fails like an empty version.
    m_versions.emplace(peer, boost::lexical_cast<std::int64_t>(version));
  }
}

std::string DataSyncStatusSet::toString() const {
  std::string text;
  for (const auto& [peer, version] : m_versions) {
    text += peer + "," + std::to_string(version) + ";";
  }
  return text;
}

std::int64_t DataSyncStatusSet::getVersion(const std::string& peer) const {
  const auto it = m_versions.find(peer);
  return it == m_versions.end() ? -1 : it->second;
}

std::int64_t DataSyncStatusSet::getNextVersion(const std::string& peer) const {
  const std::int64_t now = currentVersion();
  const auto it = m_versions.find(peer);
  // Covers a clock that stood still or went back: with 100 stored and a current time of 90 or 100,
  // the result is 101.
  if (it != m_versions.end() && it->second >= now) return it->second + 1;
  return now;
}

void DataSyncStatusSet::updateStatusSet(const std::string& peer, std::int64_t version) {
  m_versions[peer] = version;
}

void DataSyncStatusSet::updateStatusSet(const DataSyncStatusSet& other) {
  for (const auto& [peer, version] : other.m_versions) {
    auto [it, added] = m_versions.emplace(peer, version);
    if (!added && version > it->second) it->second = version;
  }
}

std::vector<DataSyncStatusDelta> DataSyncStatusSet::getDelta(const DataSyncStatusSet& other) const {
  std::vector<DataSyncStatusDelta> deltas;
  for (const auto& [peer, version] : m_versions) {
    const auto it = other.m_versions.find(peer);
    if (it == other.m_versions.end()) {
      // An unknown peer starts at 0, so the range spans all its positive versions.
      deltas.emplace_back(peer, 0, version);
    } else if (it->second < version) {
      deltas.emplace_back(peer, it->second, version);
    }
  }
  return deltas;
}

}  // namespace Nelvor::DataSync
