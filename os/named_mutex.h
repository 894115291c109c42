// os/named_mutex.h: named system mutexes, shared by every process of the user that uses a name.
//
// A program makes a mutex by name and holds the object for as long as the name must stay taken.
// While any object of a name lives, the name exists (Exists), so that other programs can see
// that the holder runs. TryLock takes the mutex without waiting; it stays taken until the object
// that took it is destroyed, and other objects of the name (in this process or another) cannot
// take it meanwhile.
//
// Windows: a kernel mutex (CreateMutexW) in the session's namespace. A mutex is owned by the
// thread that took it; when that thread ends first, the mutex is abandoned, and the next TryLock
// of another object reports the error kAbandoned (the taker then holds nothing). Ownership is
// the thread's: another object of the name takes it again on the owning thread.
//
// POSIX: one lock file per name in the mutex folder (named by HX_OS_MUTEX_DIR; unset or empty,
// "hx-os-mutexes" in $XDG_RUNTIME_DIR, or /tmp/hx-os-mutexes-<uid> without it; created
// owner-only). Each object keeps an open file description with open-file-description locks on
// it: a shared lock on the first byte while it lives (the name exists), an exclusive lock on the
// second once it took the mutex. The locks belong to the object, not to a thread, and go with the
// process: a process that dies leaves nothing locked, so there is no abandoned state. The files
// stay in the folder.
//
// Names: not empty, no "/" or "\", not "." or "..": kInvalidArgument otherwise.
//
// Thread-safety: NamedMutexes may be used from any thread; a NamedMutex belongs to its owner.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace hx::os {

// The environment variable that names the POSIX mutex folder.
inline constexpr char kMutexFolderVariable[] = "HX_OS_MUTEX_DIR";

// One named mutex of this process; destroying it releases the mutex and the name.
class NamedMutex {
 public:
  virtual ~NamedMutex() = default;
  NamedMutex() = default;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;
  // Takes the mutex without waiting: true when this object holds it now (also when it held it
  // already), false when another holder has it. Errors: kAbandoned (Windows, see above), and
  // those of the system.
  virtual hx::Result<bool> TryLock() = 0;
};

class NamedMutexes {
 public:
  virtual ~NamedMutexes() = default;
  // Makes (or opens) the mutex `name`; the caller owns the result.
  virtual hx::Result<std::unique_ptr<NamedMutex>> Create(const std::string& name) = 0;
  // True while some object of `name` lives, in any process.
  virtual hx::Result<bool> Exists(const std::string& name) = 0;
};

// The error of a mutex whose owning thread ended without releasing it.
inline const std::error_code kAbandoned = hx::Sentinel("named mutex abandoned");

// Checks a name against the rule above.
hx::Status CheckMutexName(std::string_view name);

// The system's implementation; lives as long as the process.
NamedMutexes& DefaultNamedMutexes();

}  // namespace hx::os
