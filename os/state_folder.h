// os/state_folder.h: the machine-wide state folder of the services and the registry.
//
// What Windows keeps in its service control manager and its registry lives here in one folder,
// named by the environment variable HX_OS_STATE_DIR. Children inherit the variable, so a program
// and the programs it starts share one state; each test sets a folder of its own. Unset or empty,
// it is the machine folder /var/lib/hx-os. The folder is created owner-only (0700) at the first
// change; its files are owner-only too.
//
// A change takes a lock of the folder (an open-file-description lock on a file of the folder,
// which excludes other processes and other threads alike): the registry's is "lock", the
// services' is "services.lock". A service operation may change the registry while it holds its
// lock; the registry never takes the services' lock. A change reads what it changes, and replaces
// each file it writes as a whole (written beside it, flushed, renamed over it), so that a reader
// never sees half a file and needs no lock. A process that may not write the folder cannot take the
// lock: kPermissionDenied, as a program without administrator rights on Windows may neither open
// the service manager nor write HKEY_LOCAL_MACHINE.
//
// Thread-safety: stateless functions, any thread. A StateLock belongs to the thread that took it.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace hx::os {

// The environment variable that names the state folder, and the folder used when it is unset.
inline constexpr char kStateFolderVariable[] = "HX_OS_STATE_DIR";
inline constexpr char kMachineStateFolder[] = "/var/lib/hx-os";

// The state folder this process uses now (the variable is read at each call).
std::string StateFolderPath();

class StateLock;

// Creates `folder` when missing (owner-only; missing parents 0755) and waits for its lock
// `lock_name`. Errors: kPermissionDenied when this process may not write the folder, kIO and
// others from the system, with the folder in the text.
hx::Result<StateLock> LockStateFolder(const std::string& folder,
                                      std::string_view lock_name = "lock");

// The held lock of a state folder; released when destroyed. Movable, not copyable.
class StateLock {
 public:
  StateLock(StateLock&& other) noexcept;
  StateLock& operator=(StateLock&& other) noexcept;
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  ~StateLock();
  // The folder it guards.
  const std::string& Folder() const { return folder_; }

 private:
  friend hx::Result<StateLock> LockStateFolder(const std::string& folder,
                                               std::string_view lock_name);
  StateLock(int fd, std::string folder) : fd_(fd), folder_(std::move(folder)) {}
  int fd_ = -1;
  std::string folder_;
};

// The whole content of the file `name` in the state folder. kNotFound when it does not exist (or
// the folder does not), kPermissionDenied when it may not be read.
hx::Result<std::string> ReadStateFile(const std::string& folder, std::string_view name);

// Replaces the file `name` with `content` at once. REQUIRES: the folder's lock held.
hx::Status ReplaceStateFile(const StateLock& lock, std::string_view name, std::string_view content);

// Removes the file `name`; an absent file is no error. REQUIRES: the folder's lock held.
hx::Status RemoveStateFile(const StateLock& lock, std::string_view name);

}  // namespace hx::os
