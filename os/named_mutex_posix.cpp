// os/named_mutex_posix.cpp: named mutexes as open-file-description locks on lock files.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "os/named_mutex.h"

namespace hx::os {
namespace {

// The bytes of a lock file: a shared lock on kExists while an object lives, an exclusive lock
// on kTaken while it holds the mutex.
constexpr off_t kExists = 0;
constexpr off_t kTaken = 1;

std::string MutexFolder() {
  // An empty value must not be taken: the folder "" would put the lock files directly under "/".
  if (const char* dir = std::getenv(kMutexFolderVariable); dir != nullptr && *dir != '\0')
    return dir;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run != '\0')
    return std::string(run) + "/hx-os-mutexes";
  return "/tmp/hx-os-mutexes-" + std::to_string(::getuid());
}

hx::Result<std::string> LockFile(const std::string& name, bool create) {
  // The check comes before the name is joined to a path, so that "..", or a name with a slash,
  // cannot lead out of the folder.
  if (auto ok = CheckMutexName(name); !ok) return std::unexpected(ok.error());
  const std::string folder = MutexFolder();
  if (create) {
    std::error_code ec;
    const bool made = std::filesystem::create_directories(folder, ec);
    if (ec) return hx::Fail(hx::FromErrno(ec.value(), "create mutex folder " + folder));
    if (made) {
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, ec);
    }
  }
  return folder + "/" + name;
}

// The empty initializer also leaves l_pid at 0, which the F_OFD_ commands require. The length of
// one byte keeps the locks on kExists and kTaken from touching each other.
struct flock Range(short type, off_t start) {
  struct flock lk {};
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  lk.l_start = start;
  lk.l_len = 1;
  return lk;
}

class PosixNamedMutex final : public NamedMutex {
 public:
  PosixNamedMutex(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixNamedMutex() override { ::close(fd_); }  // closing the description drops its locks

  hx::Result<bool> TryLock() override {
    // F_OFD_SETLK does not wait; a conflicting lock of another description shows as EAGAIN or
    // EACCES. A description does not conflict with its own lock, so a repeated call by the holder
    // returns true again.
    struct flock lk = Range(F_WRLCK, kTaken);
    if (::fcntl(fd_, F_OFD_SETLK, &lk) == 0) return true;
    if (errno == EAGAIN || errno == EACCES) return false;
    return hx::Fail(hx::FromErrno(errno, "lock " + path_));
  }

 private:
  int fd_;
  std::string path_;
};

class PosixNamedMutexes final : public NamedMutexes {
 public:
  hx::Result<std::unique_ptr<NamedMutex>> Create(const std::string& name) override {
    auto path = LockFile(name, true);
    if (!path) return std::unexpected(path.error());
    // Open for both reading and writing, since the shared lock needs the one and the exclusive
    // lock the other. O_CLOEXEC keeps a program started later by exec from holding the
    // description, and with it the locks, open.
    const int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return hx::Fail(hx::FromErrno(errno, "open " + *path));
    struct flock lk = Range(F_RDLCK, kExists);
    if (::fcntl(fd, F_OFD_SETLK, &lk) != 0) {
      // Saved first, because close may change errno.
      const int err = errno;
      ::close(fd);
      return hx::Fail(hx::FromErrno(err, "lock " + *path));
    }
    return std::make_unique<PosixNamedMutex>(fd, std::move(*path));
  }

  hx::Result<bool> Exists(const std::string& name) override {
    auto path = LockFile(name, false);
    if (!path) return std::unexpected(path.error());
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      // No file means that no object of the name was ever made here, so this is an answer and not
      // an error.
      if (errno == ENOENT) return false;
      return hx::Fail(hx::FromErrno(errno, "open " + *path));
    }
    // Asks whether an exclusive lock would fit, without setting one, so the question itself never
    // makes the name exist. The shared lock of any living object stands in the way and is reported
    // in `probe`; with none, l_type becomes F_UNLCK.
    struct flock probe = Range(F_WRLCK, kExists);
    const int rc = ::fcntl(fd, F_OFD_GETLK, &probe);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return hx::Fail(hx::FromErrno(err, "test lock " + *path));
    return probe.l_type != F_UNLCK;
  }
};

}  // namespace

NamedMutexes& DefaultNamedMutexes() {
  static PosixNamedMutexes mutexes;
  return mutexes;
}

}  // namespace hx::os
