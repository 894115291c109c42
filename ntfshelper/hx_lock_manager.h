// ntfshelper/hx_lock_manager.h: the table of file locks that the helper holds for the web
// application.
//
// A lock is a share-mode open of the file for writing (os/share_lock.h), letting others read or
// not; while it is held no other opener through the share-mode layer can write or delete the
// file, nor read it when reading is refused. The table maps the path, exactly as the request gave
// it, to the held open; an entry lives until unlock() removes it or the manager is destroyed.
//
// Thread-safety: every operation holds the table's mutex for its whole run, the disk check and
// the open included, so lock operations run one at a time.
#pragma once

#include <Poco/Logger.h>
#include <Poco/SharedPtr.h>
#include <Poco/Timestamp.h>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "os/share_lock.h"

namespace Helper {

// One held lock: the open that holds it and what the caller said about it.
struct HXLockData {
  std::string path;
  std::unique_ptr<hx::os::SharedFile> handle;
  Poco::Timestamp lockTime;
  std::string context;
  bool allowRead = true;
};

class HXLockManager {
 public:
  // `shareLock` must outlive the manager.
  explicit HXLockManager(hx::os::ShareLock& shareLock = hx::os::DefaultShareLock());
  virtual ~HXLockManager();
  HXLockManager(const HXLockManager&) = delete;
  HXLockManager& operator=(const HXLockManager&) = delete;

  // True when `path` is locked after the call: already in the table (the entry stays as it
  // was), or opened now with `context` and `allowRead`. False, with an error line, when the file
  // is missing, is not a regular file, or cannot be opened.
  bool lock(const std::string& path, const std::string& context, bool allowRead);
  // Releases the lock on `path` if there is one; always true.
  bool unlock(const std::string& path);
  // True when `path` is in the table; then `allowRead` and `status` ("RAL" or "RDL") describe
  // it. `status` is emptied first in any case.
  bool getLockStatus(const std::string& path, bool& allowRead, std::string& status);
  // Whether `path` could be locked at this moment, without keeping or entering anything: true
  // when it is in the table, or when a trial open for writing that lets others read succeeds
  // (the trial is released before the call returns).
  bool probe(const std::string& path);
  // Releases every lock.
  void unlockAll();
  // The number of locks held.
  std::size_t size() const;

 private:
  bool openLock(const std::string& path, bool allowRead,
                std::unique_ptr<hx::os::SharedFile>& handle);

  hx::os::ShareLock& shareLock_;
  Poco::Logger& logger_;
  mutable std::mutex mutex_;
  std::map<std::string, Poco::SharedPtr<HXLockData>> table_;
};

}  // namespace Helper
