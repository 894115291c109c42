// datasync/data_sync_strategy.h: how a conflict between two live copies of a record is decided.
//
// resolveConflict sets `winner` to the local or the remote record, or leaves it untouched
// (the caller sets it to null first) when it cannot decide.
#pragma once

#include <Poco/UUID.h>

#include <map>

#include "platform/datasync/data_sync_record.h"

namespace Nelvor::DataSync {

class DataSyncStrategy {
 public:
  virtual ~DataSyncStrategy() = default;
  virtual void resolveConflict(DataSyncRecord* local, DataSyncRecord* remote,
                               DataSyncRecord*& winner) = 0;
};

// The copy last updated by its own creator (the local one first); undecided when neither is.
class CreatorWinsSyncStrategy : public DataSyncStrategy {
 public:
  void resolveConflict(DataSyncRecord* local, DataSyncRecord* remote,
                       DataSyncRecord*& winner) override;
};

// Decided per record id: true keeps the local copy, false takes the remote one.
class CustomSyncStrategy : public DataSyncStrategy {
 public:
  explicit CustomSyncStrategy(const std::map<Poco::UUID, bool>& localWins);
  void resolveConflict(DataSyncRecord* local, DataSyncRecord* remote,
                       DataSyncRecord*& winner) override;

 private:
  std::map<Poco::UUID, bool> m_localWins;
};

// Never decides: every conflict stays for the owner to settle.
class DeferSyncStrategy : public DataSyncStrategy {
 public:
  void resolveConflict(DataSyncRecord* local, DataSyncRecord* remote,
                       DataSyncRecord*& winner) override;
};

// The copy with the greater update version; the remote one on a tie.
class LatestWinsSyncStrategy : public DataSyncStrategy {
 public:
  void resolveConflict(DataSyncRecord* local, DataSyncRecord* remote,
                       DataSyncRecord*& winner) override;
};

class LocalWinsSyncStrategy : public DataSyncStrategy {
 public:
  void resolveConflict(DataSyncRecord* local, DataSyncRecord* remote,
                       DataSyncRecord*& winner) override;
};

class RemoteWinsSyncStrategy : public DataSyncStrategy {
 public:
  void resolveConflict(DataSyncRecord* local, DataSyncRecord* remote,
                       DataSyncRecord*& winner) override;
};

}  // namespace Nelvor::DataSync
