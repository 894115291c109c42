// pkg/log/rotating_file.h: a log file that moves itself aside when it grows too large.
//
// The file is opened on the first write (its directory is created when missing) and appended to
// when it exists. Before a write that would make it larger than `max_size` bytes, and on
// Rotate(), the file is closed and renamed, in the same directory, to its name without the
// extension, "-", the rotation time in UTC as 2006-01-02T15-04-05.000, and the extension:
//   logs/v0.2.0__maestro__log.json -> logs/v0.2.0__maestro__log-2026-12-17T19-29-38.123.json
// and a new file with the first name is started. Backups are never deleted or compressed.
// The extension is the part of the last path element from its last "." on.
//
// Thread-safety: Write, Rotate and Close may be called concurrently (one lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "pkg/log/log.h"

namespace hx::log {

inline constexpr uint64_t kMaxLogFileSize = 64ull * 1024 * 1024;

class RotatingFile final : public Writer {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit RotatingFile(std::string path, uint64_t max_size = kMaxLogFileSize, Clock now = {});
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends `record`. Fails with kInvalidArgument when the record alone is larger than the
  // maximum size, and with the system's error when the file cannot be made or written.
  Status Write(std::string_view record) override;
  // Moves the current file to its backup name (when there is one) and starts a new one.
  Status Rotate();
  // Closes the file; the next write opens it again.
  Status Close();

  const std::string& path() const { return path_; }
  // The backup name for a rotation at time `t`.
  std::string BackupName(std::chrono::system_clock::time_point t) const;

 private:
  Status OpenExistingOrNew(uint64_t write_len);  // REQUIRES: mu_ held
  Status OpenNew();                              // REQUIRES: mu_ held
  Status CloseLocked();                          // REQUIRES: mu_ held

  const std::string path_;
  const uint64_t max_size_;
  const Clock now_;
  std::mutex mu_;
  int fd_ = -1;        // guarded by mu_
  uint64_t size_ = 0;  // guarded by mu_
};

}  // namespace hx::log
