#include "pkg/log/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "pkg/compat/compat.h"
#include "pkg/log/time_text.h"

namespace hx::log {

RotatingFile::RotatingFile(std::string path, uint64_t max_size, Clock now)
    : path_(std::move(path)),
      max_size_(max_size),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

RotatingFile::~RotatingFile() {
  std::lock_guard lock(mu_);
  (void)CloseLocked();
}

std::string RotatingFile::BackupName(std::chrono::system_clock::time_point t) const {
#ifdef _WIN32
  size_t slash = path_.find_last_of("/\\");
#else
  size_t slash = path_.rfind('/');
#endif
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path_.rfind('.');
  std::string prefix = path_, ext;
  if (dot != std::string::npos && dot >= base) {
    prefix = path_.substr(0, dot);
    ext = path_.substr(dot);
  }
  return prefix + "-" + internal::TimeText(t, "%Y-%m-%dT%H-%M-%S", true, false) + ext;
}

Status RotatingFile::CloseLocked() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Fail(FromErrno(errno, "close " + path_));
  return {};
}

Status RotatingFile::OpenNew() {
  std::error_code ec;
  auto dir = compat::Utf8Path(path_).parent_path();
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return Fail(FromErrno(ec.value(), "can't make directories for new logfile"));
  }
  compat::FileStat st{};
  int mode = 0644;
  if (compat::StatPath(path_, &st) == 0) {
    mode = st.st_mode & 0777;
    std::string backup = BackupName(now_());
    if (compat::RenamePath(path_, backup) != 0)
      return Fail(FromErrno(errno, "can't rename log file " + path_));
  }
  int fd =
      compat::OpenFile(path_, O_CREAT | O_WRONLY | O_TRUNC | O_APPEND | compat::kOpenPrivate, mode);
  if (fd < 0) return Fail(FromErrno(errno, "can't open new logfile " + path_));
  fd_ = fd;
  size_ = 0;
  return {};
}

Status RotatingFile::OpenExistingOrNew(uint64_t write_len) {
  compat::FileStat st{};
  if (compat::StatPath(path_, &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return Fail(FromErrno(errno, "error getting log file info " + path_));
  }
  if (static_cast<uint64_t>(st.st_size) + write_len > max_size_) return OpenNew();
  int fd = compat::OpenFile(path_, O_WRONLY | O_APPEND | compat::kOpenPrivate);
  if (fd < 0) return OpenNew();  // e.g. unreadable: start over under a fresh name
  fd_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  return {};
}

Status RotatingFile::Write(std::string_view record) {
  std::lock_guard lock(mu_);
  uint64_t len = record.size();
  if (len > max_size_)
    return Fail(kInvalidArgument, "write length " + std::to_string(len) +
                                      " exceeds maximum file size " + std::to_string(max_size_));
  if (fd_ < 0) {
    if (auto st = OpenExistingOrNew(len); !st) return st;
  } else if (size_ + len > max_size_) {
    if (auto st = CloseLocked(); !st) return st;
    if (auto st = OpenNew(); !st) return st;
  }
  while (!record.empty()) {
    ssize_t n = ::write(fd_, record.data(), record.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FromErrno(errno, "write " + path_));
    }
    size_ += static_cast<uint64_t>(n);
    record.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status RotatingFile::Rotate() {
  std::lock_guard lock(mu_);
  if (auto st = CloseLocked(); !st) return st;
  return OpenNew();
}

Status RotatingFile::Close() {
  std::lock_guard lock(mu_);
  return CloseLocked();
}

}  // namespace hx::log
