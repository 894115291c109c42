#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "os/state_folder.h"

namespace hx::os {
namespace {

// Creates `dir` and its missing parents; `dir` itself gets `mode`.
hx::Status MakeFolders(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return hx::Fail(hx::kIO, "state folder " + dir + ": not a folder");
  }
  const auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st_parent = MakeFolders(dir.substr(0, slash), 0755); !st_parent) return st_parent;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return std::unexpected(hx::FromErrno(errno, "create state folder " + dir));
  return {};
}

std::string Child(const std::string& folder, std::string_view name) {
  return folder + "/" + std::string(name);
}

}  // namespace

std::string StateFolderPath() {
  const char* dir = std::getenv(kStateFolderVariable);
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string(kMachineStateFolder);
}

StateLock::StateLock(StateLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), folder_(std::move(other.folder_)) {}

StateLock& StateLock::operator=(StateLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);  // closing the description releases its lock
    fd_ = std::exchange(other.fd_, -1);
    folder_ = std::move(other.folder_);
  }
  return *this;
}

StateLock::~StateLock() {
  if (fd_ >= 0) ::close(fd_);
}

hx::Result<StateLock> LockStateFolder(const std::string& folder, std::string_view lock_name) {
  if (auto made = MakeFolders(folder, 0700); !made) return std::unexpected(made.error());
  // Root may open anything; ask the kernel whether this process could write like any other.
  if (::access(folder.c_str(), W_OK) != 0)
    return std::unexpected(hx::FromErrno(errno, "write state folder " + folder));
  const std::string path = Child(folder, lock_name);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(hx::FromErrno(errno, "open " + path));
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  while (::fcntl(fd, F_OFD_SETLKW, &lk) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return std::unexpected(hx::FromErrno(err, "lock " + path));
  }
  return StateLock(fd, folder);
}

hx::Result<std::string> ReadStateFile(const std::string& folder, std::string_view name) {
  const std::string path = Child(folder, name);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(hx::FromErrno(errno, "open " + path));
  std::string content;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(hx::FromErrno(err, "read " + path));
    }
  }
  ::close(fd);
  return content;
}

hx::Status ReplaceStateFile(const StateLock& lock, std::string_view name,
                            std::string_view content) {
  // One writer at a time holds the lock, but a name of its own keeps a crashed writer's leftover
  // from being mistaken for this one's.
  static std::atomic<unsigned> serial{0};
  const std::string path = Child(lock.Folder(), name);
  const std::string temp =
      path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(serial.fetch_add(1));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(hx::FromErrno(errno, "create " + temp));
  auto fail = [&](std::string_view op) {
    const int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(hx::FromErrno(err, std::string(op) + " " + path));
  };
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("flush");
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(hx::FromErrno(err, "write " + path));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(hx::FromErrno(err, "replace " + path));
  }
  return {};
}

hx::Status RemoveStateFile(const StateLock& lock, std::string_view name) {
  const std::string path = Child(lock.Folder(), name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(hx::FromErrno(errno, "remove " + path));
  return {};
}

}  // namespace hx::os
