#include "pkg/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <mutex>

#include "pkg/compat/compat.h"
#include "pkg/log/time_text.h"

namespace hx::log {

struct Logger::Core {
  Level level;
  std::mutex mu;  // one record at a time through all writers
  std::vector<std::shared_ptr<Writer>> writers;
};

namespace {

void AppendTime(std::string& out) {
  out += internal::TimeText(std::chrono::system_clock::now(), "%Y-%m-%dT%H:%M:%S", false, true);
}

template <class N>
void AppendNumber(std::string& out, N v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void AppendValue(std::string& out, const Value& v) {
  struct Visitor {
    std::string& out;
    void operator()(const std::string& s) const { AppendJsonString(out, s); }
    void operator()(int64_t i) const { AppendNumber(out, i); }
    void operator()(uint64_t u) const { AppendNumber(out, u); }
    void operator()(double d) const {
      if (std::isfinite(d)) {
        AppendNumber(out, d);
      } else {
        AppendJsonString(out, std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
      }
    }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(std::chrono::nanoseconds d) const { AppendNumber(out, d.count()); }
    void operator()(const std::vector<std::string>& list) const {
      out += '[';
      for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ',';
        AppendJsonString(out, list[i]);
      }
      out += ']';
    }
  };
  std::visit(Visitor{out}, v);
}

void AppendAttrs(std::string& out, const Attr* begin, const Attr* end) {
  for (const Attr* a = begin; a != end; ++a) {
    out += ',';
    AppendJsonString(out, a->key);
    out += ':';
    AppendValue(out, a->value);
  }
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t Utf8Length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

std::mutex g_default_mu;
Logger* g_default = nullptr;  // guarded by g_default_mu; made on first use, never freed

}  // namespace

Level ParseLevel(std::string_view text) {
  if (text == "debug") return Level::kDebug;
  if (text == "info") return Level::kInfo;
  if (text == "warn") return Level::kWarn;
  if (text == "error") return Level::kError;
  return Level::kInfo;
}

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

void AppendJsonString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    size_t n = Utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) end lines in some readers.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

Status FdWriter::Write(std::string_view record) {
  while (!record.empty()) {
    ssize_t n = ::write(fd_, record.data(), record.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FromErrno(errno, "write fd " + std::to_string(fd_)));
    }
    record.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Logger::Logger(Level level, std::vector<std::shared_ptr<Writer>> writers)
    : core_(std::make_shared<Core>()) {
  core_->level = level;
  core_->writers = std::move(writers);
}

Logger::Logger() : Logger(Level::kInfo, {std::make_shared<FdWriter>(2)}) {}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  std::string bound = bound_;
  AppendAttrs(bound, attrs.begin(), attrs.end());
  return Logger(core_, std::move(bound));
}

Logger Logger::With(const std::vector<Attr>& attrs) const {
  std::string bound = bound_;
  AppendAttrs(bound, attrs.data(), attrs.data() + attrs.size());
  return Logger(core_, std::move(bound));
}

bool Logger::Enabled(Level level) const noexcept { return level >= core_->level; }

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(level)) return;
  std::string line;
  line.reserve(96 + msg.size() + bound_.size());
  line += "{\"time\":\"";
  AppendTime(line);
  line += "\",\"level\":\"";
  line += LevelName(level);
  line += "\",\"msg\":";
  AppendJsonString(line, msg);
  line += bound_;
  AppendAttrs(line, attrs.begin(), attrs.end());
  line += "}\n";
  std::lock_guard lock(core_->mu);
  for (auto& w : core_->writers) {
    if (!w->Write(line)) break;  // the record is lost for the remaining outputs too
  }
}

Logger Default() {
  std::lock_guard lock(g_default_mu);
  if (g_default == nullptr) g_default = new Logger();
  return *g_default;
}

void SetDefault(Logger logger) {
  std::lock_guard lock(g_default_mu);
  if (g_default == nullptr) {
    g_default = new Logger(std::move(logger));
  } else {
    *g_default = std::move(logger);
  }
}

namespace internal {

std::string TimeText(std::chrono::system_clock::time_point t, const char* format, bool utc,
                     bool zone) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long milli = static_cast<long>(ms % 1000);
  if (milli < 0) {
    milli += 1000;
    --secs;
  }
  long local_off = 0;
  std::tm tm = utc ? compat::UtcTime(secs) : compat::LocalTime(secs, &local_off);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  std::string out(buf, n);
  std::snprintf(buf, sizeof buf, ".%03ld", milli);
  out += buf;
  if (!zone) return out;
  long off = utc ? 0 : local_off;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + buf;
}

}  // namespace internal

}  // namespace hx::log
