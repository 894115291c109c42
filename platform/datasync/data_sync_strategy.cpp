/*
 * Settles a conflict by pointing `winner` at one of the two records passed in; neither record is
 * changed or copied, so the result lives only as long as they do. Some strategies look at the
 * stamps or at a prepared table, others have a fixed answer.
 */
#include "platform/datasync/data_sync_strategy.h"

namespace Nelvor::DataSync {

void CreatorWinsSyncStrategy::resolveConflict(DataSyncRecord* local, DataSyncRecord* remote,
                                              DataSyncRecord*& winner) {
  // The local test comes first, so when both copies were updated by their creators the local one
  // wins.
  if (local->getUpdatePeer() == local->getCreatedPeer()) {
    winner = local;
  } else if (remote->getUpdatePeer() == remote->getCreatedPeer()) {
    winner = remote;
  }
}

CustomSyncStrategy::CustomSyncStrategy(const std::map<Poco::UUID, bool>& localWins)
    : m_localWins(localWins) {}

void CustomSyncStrategy::resolveConflict(DataSyncRecord* local, DataSyncRecord* remote,
                                         DataSyncRecord*& winner) {
  // Both copies carry the same id, so looking up the local one is enough; an id not listed stays
  // undecided.
  const auto it = m_localWins.find(local->getID());
  if (it != m_localWins.end()) winner = it->second ? local : remote;
}

void DeferSyncStrategy::resolveConflict(DataSyncRecord*, DataSyncRecord*, DataSyncRecord*&) {}

void LatestWinsSyncStrategy::resolveConflict(DataSyncRecord* local, DataSyncRecord* remote,
                                             DataSyncRecord*& winner) {
  // The strict comparison gives ties to the remote copy: 10 against 10 picks remote, 11 against 10
  // local.
  winner = local->getUpdateVersion() > remote->getUpdateVersion() ? local : remote;
}

void LocalWinsSyncStrategy::resolveConflict(DataSyncRecord* local, DataSyncRecord*,
                                            DataSyncRecord*& winner) {
  winner = local;
}

void RemoteWinsSyncStrategy::resolveConflict(DataSyncRecord*, DataSyncRecord* remote,
                                             DataSyncRecord*& winner) {
  winner = remote;
}

}  // namespace Nelvor::DataSync
