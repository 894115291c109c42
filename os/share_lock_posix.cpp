/*
 * Applies share modes through locks on six reserved bytes of the opened file. Open takes a guard
 * flock, probes the bytes that would conflict, locks its own bytes, and hands the descriptor to a
 * PosixSharedFile. The locks belong to the open file description, so they outlive the call and
 * conflict between two opens of one process too.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "os/file_error.h"
#include "os/share_lock.h"

namespace hx::os {
namespace {

// The reserved bytes: far past the data of any file the system can hold.
constexpr off_t kBase = off_t{1} << 62;
// Offsets from kBase. An open that takes read and shares only read locks bytes 0, 4 and 5; a later
// open for writing finds byte 4 held and fails.
enum Slot : off_t {
  kTakeRead = 0,
  kTakeWrite,
  kTakeRemove,
  kRefuseRead,
  kRefuseWrite,
  kRefuseRemove
};

struct Right {
  bool taken;
  bool shared;
  off_t take_slot;
  off_t refuse_slot;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Gives up ownership: the -1 left behind keeps the destructor from closing the descriptor.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// True when some other open file description holds a lock on the slot.
hx::Result<bool> Held(int fd, off_t slot, const std::string& path) {
  // Zeroed because the open-file-description commands require l_pid to be 0.
  struct flock probe {};
  // Probes as a writer, since a read probe would not conflict with the shared locks Take() sets.
  // F_OFD_GETLK takes nothing; it changes the type to F_UNLCK when the byte is free.
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = kBase + slot;
  probe.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0)
    return std::unexpected(FileError(errno, "test lock", path));
  return probe.l_type != F_UNLCK;
}

hx::Status Take(int fd, off_t slot, const std::string& path) {
  struct flock hold {};
  hold.l_type = F_RDLCK;  // shared: any number of openers hold the same right
  hold.l_whence = SEEK_SET;
  hold.l_start = kBase + slot;
  hold.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &hold) != 0) return std::unexpected(FileError(errno, "lock", path));
  return {};
}

class PosixSharedFile final : public SharedFile {
 public:
  explicit PosixSharedFile(int fd) : fd_(fd) {}

 private:
  Fd fd_;  // closing the description drops its locks
};

// Releases the guard flock() when the step ends, however it ends.
class Gate {
 public:
  explicit Gate(int fd) : fd_(fd) {}
  ~Gate() { ::flock(fd_, LOCK_UN); }

 private:
  int fd_;
};

class PosixShareLock final : public ShareLock {
 public:
  hx::Result<std::unique_ptr<SharedFile>> Open(const std::string& path,
                                               const ShareMode& mode) override {
    // O_CLOEXEC keeps an executed program from inheriting the description and so prolonging its
    // locks. O_NONBLOCK keeps the open from waiting on a FIFO, which is then refused as not a
    // regular file.
    const int flags = (mode.access.write || mode.access.remove ? O_RDWR : O_RDONLY) | O_CLOEXEC |
                      O_NOCTTY | O_NONBLOCK;
    Fd fd(::open(path.c_str(), flags));
    if (fd.get() < 0) return std::unexpected(FileError(errno, "open", path));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(FileError(errno, "stat", path));
    if (!S_ISREG(st.st_mode)) return std::unexpected(FileError(EISDIR, "open", path));
    const Right rights[] = {
        {mode.access.read, mode.share.read, kTakeRead, kRefuseRead},
        {mode.access.write, mode.share.write, kTakeWrite, kRefuseWrite},
        {mode.access.remove, mode.share.remove, kTakeRemove, kRefuseRemove},
    };
    // Waits while another opener is in its own step; a signal only restarts the wait.
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return std::unexpected(FileError(errno, "lock", path));
    }
    // Needed on success above all: the description stays open then, and a guard left on it would
    // block every later opener.
    Gate gate(fd.get());
    for (const Right& r : rights) {
      // A right taken here must not be refused by a held open; a right refused here must not be
      // held by one.
      for (auto [wanted, slot] : {std::pair{r.taken, r.refuse_slot}, {!r.shared, r.take_slot}}) {
        if (!wanted) continue;
        auto held = Held(fd.get(), slot, path);
        if (!held) return std::unexpected(held.error());
        if (*held) return std::unexpected(FileError(EWOULDBLOCK, "open shared", path));
      }
    }
    // Reached only when no probe found a conflict. If a lock fails midway, closing fd drops those
    // already set.
    for (const Right& r : rights) {
      if (r.taken) {
        if (auto s = Take(fd.get(), r.take_slot, path); !s) return std::unexpected(s.error());
      }
      if (!r.shared) {
        if (auto s = Take(fd.get(), r.refuse_slot, path); !s) return std::unexpected(s.error());
      }
    }
    return std::make_unique<PosixSharedFile>(fd.release());
  }
};

}  // namespace

ShareLock& DefaultShareLock() {
  static PosixShareLock lock;
  return lock;
}

// stat() follows symbolic links, so the answer is about the target; a dangling link counts as
// kMissing.
LockTarget ExamineLockTarget(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const hx::Error err = FileError(errno, "stat", path);
    return hx::is(err, hx::kNotFound) || hx::is(err, kPathNotFound) ? LockTarget::kMissing
                                                                    : LockTarget::kUnknown;
  }
  return S_ISREG(st.st_mode) ? LockTarget::kFile : LockTarget::kNotAFile;
}

}  // namespace hx::os
