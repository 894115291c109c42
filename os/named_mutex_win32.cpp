// os/named_mutex_win32.cpp: named mutexes as kernel mutexes.
#include <windows.h>

#include "os/named_mutex.h"
#include "os/win32_util.h"

namespace hx::os {
namespace {

// TryLock reports through three channels: true for ownership, false for a mutex held elsewhere,
// and an error for an abandoned mutex or a failed wait.
class Win32NamedMutex final : public NamedMutex {
 public:
  Win32NamedMutex(HANDLE h, std::string name) : handle_(h), name_(std::move(name)) {}

  hx::Result<bool> TryLock() override {
    // A timeout of 0 makes the wait a poll that returns at once. A thread that already owns the
    // mutex gets WAIT_OBJECT_0 again, since Win32 mutexes are recursive.
    switch (::WaitForSingleObject(handle_.get(), 0)) {
      case WAIT_OBJECT_0:
        return true;
      case WAIT_TIMEOUT:
        return false;
      case WAIT_ABANDONED:
        // The wait made this thread the owner; give it back, so that the report holds nothing.
        ::ReleaseMutex(handle_.get());
        return hx::Fail(kAbandoned, "lock " + name_ + ": " + kAbandoned.message());
      default:
        return std::unexpected(win32::LastError("WaitForSingleObject " + name_));
    }
  }

 private:
  win32::Handle handle_;  // closing the last handle removes the name
  std::string name_;
};

class Win32NamedMutexes final : public NamedMutexes {
 public:
  hx::Result<std::unique_ptr<NamedMutex>> Create(const std::string& name) override {
    if (auto ok = CheckMutexName(name); !ok) return std::unexpected(ok.error());
    // FALSE leaves a new mutex unowned, so creating it takes no lock. A mutex that already has
    // this name is opened instead, which still gives a valid handle and counts as success.
    HANDLE h = ::CreateMutexW(nullptr, FALSE, win32::Wide(name).c_str());
    if (h == nullptr) return std::unexpected(win32::LastError("CreateMutexW " + name));
    return std::make_unique<Win32NamedMutex>(h, name);
  }

  hx::Result<bool> Exists(const std::string& name) override {
    if (auto ok = CheckMutexName(name); !ok) return std::unexpected(ok.error());
    // Opening, unlike creating, leaves no mutex behind when the name is missing.
    HANDLE h = ::OpenMutexW(SYNCHRONIZE, FALSE, win32::Wide(name).c_str());
    if (h == nullptr) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_FILE_NOT_FOUND) return false;
      return std::unexpected(win32::FromWin32(err, "OpenMutexW " + name));
    }
    ::CloseHandle(h);
    // True holds only for the moment of the open: the name goes once its last handle closes.
    return true;
  }
};

}  // namespace

NamedMutexes& DefaultNamedMutexes() {
  static Win32NamedMutexes mutexes;
  return mutexes;
}

}  // namespace hx::os
