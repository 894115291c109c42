// orchestrator/logger/logger.h: the orchestrator's structured logger.
//
// A Logger writes records (time, level, message, key/value attributes) to a Sink. With() gives
// a logger that adds attributes to every record. The text form of a record is one line of
// key=value pairs: time (RFC 3339 with milliseconds and the local offset), level (DEBUG, INFO,
// WARN, ERROR), msg, then the attributes in the order they were added; a value with blanks,
// quotes, '=' or control characters is written in double quotes with backslash escapes.
//
// Get() makes the process logger from the log settings: records at or above the level go to a
// rolling file (log.path/log.filename, 64 MB, backups named <stem>-<UTC time><ext>, never
// deleted) and, with `to_stdout`, to standard output as well. The two outputs are independent:
// a record that cannot be written to the file is still written to standard output.
//
// Thread-safety: loggers are immutable values over a shared sink; sinks write each record whole
// under their own lock, so every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

// Logs at debug level only when the logger writes debug records, so that hot paths do not build
// the attributes of records that are dropped.
#define HX_LOG_DEBUG(logger, ...)                                          \
  do {                                                                     \
    if ((logger).Enabled(::hx::orchestrator::log::Level::kDebug)) (logger).Debug(__VA_ARGS__); \
  } while (0)

namespace hx::orchestrator::log {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

struct Attr {
  std::string key;
  std::string value;
};

Attr A(std::string key, std::string_view value);
Attr A(std::string key, const char* value);
Attr A(std::string key, const std::string& value);
Attr A(std::string key, std::int64_t value);
Attr A(std::string key, std::uint64_t value);
Attr A(std::string key, int value);
Attr A(std::string key, unsigned value);
Attr A(std::string key, bool value);
Attr A(std::string key, std::chrono::nanoseconds value);  // as a duration text ("1.5s")
Attr A(std::string key, const hx::Error& value);          // the error's message

struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string message;
  std::vector<Attr> attrs;
};

// The key=value text line of a record, ending with a line feed.
std::string FormatRecord(const Record& record);
const char* LevelName(Level level);

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual void Write(const Record& record) = 0;
};

class Logger {
 public:
  Logger();  // writes nowhere
  explicit Logger(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}

  Logger With(std::vector<Attr> attrs) const;
  void Log(Level level, std::string_view message, std::vector<Attr> attrs = {}) const;
  void Debug(std::string_view message, std::vector<Attr> attrs = {}) const {
    Log(Level::kDebug, message, std::move(attrs));
  }
  void Info(std::string_view message, std::vector<Attr> attrs = {}) const {
    Log(Level::kInfo, message, std::move(attrs));
  }
  void Warn(std::string_view message, std::vector<Attr> attrs = {}) const {
    Log(Level::kWarn, message, std::move(attrs));
  }
  void Error(std::string_view message, std::vector<Attr> attrs = {}) const {
    Log(Level::kError, message, std::move(attrs));
  }
  bool Enabled(Level level) const { return sink_->Enabled(level); }

 private:
  std::shared_ptr<Sink> sink_;
  std::vector<Attr> attrs_;
};

// A logger whose With() is made the first time a record is written through it: a hot path whose
// records are mostly dropped (debug off, failures rare) then builds no attributes per call.
// Enabled() asks the base logger. One owner; `with` runs at most once.
class LazyLogger {
 public:
  LazyLogger(const Logger& base, std::function<Logger(const Logger&)> with)
      : base_(base), with_(std::move(with)) {}
  bool Enabled(Level level) const { return base_.Enabled(level); }
  const Logger& Get() const {
    if (!built_) built_.emplace(with_(base_));
    return *built_;
  }
  Logger With(std::vector<Attr> attrs) const { return Get().With(std::move(attrs)); }
  void Debug(std::string_view message, std::vector<Attr> attrs = {}) const {
    Get().Debug(message, std::move(attrs));
  }
  void Info(std::string_view message, std::vector<Attr> attrs = {}) const {
    Get().Info(message, std::move(attrs));
  }
  void Warn(std::string_view message, std::vector<Attr> attrs = {}) const {
    Get().Warn(message, std::move(attrs));
  }
  void Error(std::string_view message, std::vector<Attr> attrs = {}) const {
    Get().Error(message, std::move(attrs));
  }

 private:
  const Logger& base_;
  std::function<Logger(const Logger&)> with_;
  mutable std::optional<Logger> built_;
};

// The level of a `log.level` word, matched exactly: "debug", "info", "warn", "error"; info
// otherwise.
Level ParseLevel(std::string_view word);

// A file that is set aside under a backup name when a write would take it past `max_size`.
// Thread-safety: Write and Rotate take the file's own lock.
class RollingFile {
 public:
  explicit RollingFile(std::string path, std::uint64_t max_size = 64ULL * 1024 * 1024,
                       std::function<std::chrono::system_clock::time_point()> clock = {});
  ~RollingFile();
  RollingFile(const RollingFile&) = delete;
  RollingFile& operator=(const RollingFile&) = delete;

  hx::Status Write(std::string_view data);
  // Closes the file, sets it aside under a backup name and opens a new empty one.
  hx::Status Rotate();
  const std::string& Path() const { return path_; }

 private:
  hx::Status OpenExisting(std::size_t first_write);
  hx::Status OpenNew();
  std::string BackupName() const;

  const std::string path_;
  const std::uint64_t max_size_;
  std::function<std::chrono::system_clock::time_point()> clock_;
  std::mutex mu_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

struct Settings {
  std::string level;
  bool to_stdout = false;
  std::string path = "logs";
  std::string filename = "log.json";
};

struct Made {
  Logger logger;
  std::function<hx::Status()> rotate;
};

// Makes the process logger. Fails only when the folder cannot be made absolute.
hx::Result<Made> Get(const Settings& settings);
// A logger over an arbitrary file and stdout stream, for tests of the output rules.
Logger NewTextLogger(std::shared_ptr<RollingFile> file, std::FILE* out, Level level);

// The process-wide default logger (writes nowhere until set).
void SetDefault(Logger logger);
Logger Default();

// Writes "[SYSTEM] <line>" to standard output at once: the life of the process (start, stop, a
// lost broker connection and its return) as the operator watching the console sees it.
void System(std::string_view line);

// Keeps every record in memory; for tests.
class MemorySink : public Sink {
 public:
  bool Enabled(Level) const override { return true; }
  void Write(const Record& record) override;
  std::vector<Record> Records() const;
  // True when a record with this message (and, when given, this attribute) was written.
  bool Has(std::string_view message, std::string_view key = {}, std::string_view value = {}) const;
  int CountOf(std::string_view message) const;

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

}  // namespace hx::orchestrator::log
