// scanner/networker/run_log.h: the records a networker run writes, as the run sees its logger.
//
// A RunLog carries attributes bound to it (With) and hands every record to its sink. The
// program's sink writes to the process log; tests capture records.
//
// Thread-safety: a RunLog is an immutable value; sinks must accept records from any task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace hx::scanner::networker {

enum class Level { kDebug, kInfo, kWarn, kError };

struct Attr {
  std::string key;
  std::variant<std::string, std::int64_t, bool> value;
};
using Attrs = std::vector<Attr>;

class LogSink {
 public:
  virtual ~LogSink() = default;
  // One record: its level, message, the bound attributes then the record's own.
  virtual void Write(Level level, std::string_view msg, const Attrs& attrs) = 0;
};

class RunLog {
 public:
  RunLog() = default;
  explicit RunLog(std::shared_ptr<LogSink> sink) : sink_(std::move(sink)) {}

  // A log with `more` bound after the attributes already bound.
  RunLog With(Attrs more) const {
    RunLog out = *this;
    for (auto& a : more) out.bound_.push_back(std::move(a));
    return out;
  }

  void Debug(std::string_view msg, Attrs attrs = {}) const { Write(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, Attrs attrs = {}) const { Write(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, Attrs attrs = {}) const { Write(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, Attrs attrs = {}) const { Write(Level::kError, msg, attrs); }

  bool Valid() const { return sink_ != nullptr; }

 private:
  void Write(Level level, std::string_view msg, const Attrs& attrs) const {
    if (!sink_) return;
    Attrs all = bound_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    sink_->Write(level, msg, all);
  }

  std::shared_ptr<LogSink> sink_;
  Attrs bound_;
};

}  // namespace hx::scanner::networker

namespace hx::scanner::networker {

// The process's default run log (silent until the program sets it).
RunLog DefaultRunLog();
void SetDefaultRunLog(RunLog log);

}  // namespace hx::scanner::networker
