// pkg/log/log.h: the structured logger of the scanner programs and the messenger.
//
// Each record is one JSON object on one line, members in this order: "time" (local time, RFC 3339
// with milliseconds and the zone offset, "Z" for UTC), "level" ("DEBUG", "INFO", "WARN",
// "ERROR"), "msg", then the attributes bound with With() in the order they were bound, then the
// record's own attributes in the order given:
//
//   hx::log::Logger run = hx::log::Default().With({{"network-id", id}});
//   run.Info("Scan completed", {{"total", n}});
//   run.Error("Error while watching the network", {{"error", err}});
//
// Attribute values: texts as JSON strings, integers as numbers, booleans as booleans, durations
// (std::chrono) as their count of nanoseconds, hx::Error as its message, lists of texts as
// arrays. Pass hx::FormatDuration(d) for a duration as text.
//
// A Logger is a cheap copyable handle; every copy and every With() child writes through the same
// outputs. Records are written whole, one at a time, to each output in order (a failing output
// ends that record's write); Logger is safe to use from any thread.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/errors/error.h"

namespace hx::log {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "debug", "info", "warn" and "error" exactly; anything else (other cases, empty) is kInfo.
Level ParseLevel(std::string_view text);
// "DEBUG", "INFO", "WARN", "ERROR".
const char* LevelName(Level level);

using Value = std::variant<std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds,
                           std::vector<std::string>>;

struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, std::string v) : key(k), value(std::move(v)) {}
  Attr(std::string_view k, bool v) : key(k), value(v) {}
  template <std::signed_integral I>
  requires(!std::same_as<I, bool>) Attr(std::string_view k, I v)
      : key(k), value(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral I>
  requires(!std::same_as<I, bool>) Attr(std::string_view k, I v)
      : key(k), value(static_cast<uint64_t>(v)) {}
  Attr(std::string_view k, double v) : key(k), value(v) {}
  template <class R, class P>
  Attr(std::string_view k, std::chrono::duration<R, P> v)
      : key(k), value(std::chrono::duration_cast<std::chrono::nanoseconds>(v)) {}
  Attr(std::string_view k, const hx::Error& e) : key(k), value(e.message()) {}
  Attr(std::string_view k, std::vector<std::string> v) : key(k), value(std::move(v)) {}

  std::string key;
  Value value;
};

// Where records go. Write gets one whole record with its line end.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view record) = 0;
};

// Writes to a file descriptor (standard output: 1, standard error: 2); never closes it.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status Write(std::string_view record) override;

 private:
  int fd_;
};

class Logger {
 public:
  // Records at `level` and above go to each of `writers`, in order.
  Logger(Level level, std::vector<std::shared_ptr<Writer>> writers);
  // Info and above to standard error: the process's logger until one is set up.
  Logger();

  // A logger that adds `attrs` to every record, after the ones already bound.
  Logger With(std::initializer_list<Attr> attrs) const;
  Logger With(const std::vector<Attr>& attrs) const;

  bool Enabled(Level level) const noexcept;
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }

  struct Core;

 private:
  Logger(std::shared_ptr<Core> core, std::string bound)
      : core_(std::move(core)), bound_(std::move(bound)) {}
  std::shared_ptr<Core> core_;
  std::string bound_;  // the bound attributes, already in JSON: ,"k":v,"k2":v2
};

// The process's default logger (standard error at info until SetDefault).
Logger Default();
void SetDefault(Logger logger);

// Appends `text` as a JSON string (with quotes): ", \ and control characters escaped, invalid
// UTF-8 replaced by U+FFFD, U+2028 and U+2029 escaped.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace hx::log
