// os/share_lock.h: opens a file with a share mode, the way a lock is held on the file.
//
// An open names the rights it takes (read, write, delete) and the rights it lets other openers
// take at the same time. An open fails with kSharingViolation when it would take a right that an
// earlier open, still held, does not share, or would refuse a right that an earlier open holds.
// This is Windows' share-mode rule; the returned SharedFile holds the open until it is destroyed.
//
// On Linux the rule binds only openers that go through this layer, in any process: each held
// open keeps an open file description with shared open-file-description locks on reserved bytes
// far past any file's data, one byte per right taken and one per right refused. The test of the
// bytes and the taking of them are one step, guarded by an exclusive flock() on the description
// for its duration. Openers that do not use this layer are not bound (Linux has no mandatory
// locks). The layer opens the file for reading as well as writing when write is asked for, since
// a shared lock needs a descriptor open for reading.
//
// Errors of Open: kNotFound (no such file), kPathNotFound (a folder of the path is missing),
// kPermissionDenied (refused, or a folder opened for writing), kSharingViolation; others kIO.
// WindowsErrorNumber() (os/file_error.h) gives the Windows number of each.
//
// Thread-safety: a ShareLock may be used from any thread; a SharedFile belongs to its owner.
#pragma once

#include <memory>
#include <string>

#include "pkg/errors/error.h"

namespace hx::os {

struct ShareRights {
  bool read = false;
  bool write = false;
  bool remove = false;  // delete or rename
  friend bool operator==(const ShareRights&, const ShareRights&) = default;
};

struct ShareMode {
  ShareRights access;  // what this open takes
  ShareRights share;   // what it lets other openers take meanwhile
};

// One held open. Destroying it releases the open and with it the share mode.
class SharedFile {
 public:
  virtual ~SharedFile() = default;
  SharedFile() = default;
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;
};

class ShareLock {
 public:
  virtual ~ShareLock() = default;
  // Opens the existing regular file `path` (native form) with `mode`; the caller owns the result.
  virtual hx::Result<std::unique_ptr<SharedFile>> Open(const std::string& path,
                                                       const ShareMode& mode) = 0;
};

// The system's implementation; lives as long as the process.
ShareLock& DefaultShareLock();

// What `path` (native form) is on disk for a lock: kMissing when reading its attributes says it
// does not exist (on Windows ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_INVALID_DRIVE or
// ERROR_NOT_READY), kUnknown when they cannot be read otherwise (an empty path, a refused read),
// so that the open decides.
enum class LockTarget { kFile, kNotAFile, kMissing, kUnknown };
LockTarget ExamineLockTarget(const std::string& path);

}  // namespace hx::os
