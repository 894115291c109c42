#include "orchestrator/logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "pkg/compat/compat.h"
#include "pkg/duration/duration.h"
#include "pkg/quote/quote.h"

namespace hx::orchestrator::log {

namespace fs = std::filesystem;

Attr A(std::string key, std::string_view value) { return {std::move(key), std::string(value)}; }
Attr A(std::string key, const char* value) { return {std::move(key), std::string(value)}; }
Attr A(std::string key, const std::string& value) { return {std::move(key), value}; }
Attr A(std::string key, std::int64_t value) { return {std::move(key), std::to_string(value)}; }
Attr A(std::string key, std::uint64_t value) { return {std::move(key), std::to_string(value)}; }
Attr A(std::string key, int value) { return {std::move(key), std::to_string(value)}; }
Attr A(std::string key, unsigned value) { return {std::move(key), std::to_string(value)}; }
Attr A(std::string key, bool value) { return {std::move(key), value ? "true" : "false"}; }
Attr A(std::string key, std::chrono::nanoseconds value) {
  return {std::move(key), hx::FormatDuration(value)};
}
Attr A(std::string key, const hx::Error& value) { return {std::move(key), value.message()}; }

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

Level ParseLevel(std::string_view word) {
  if (word == "debug") return Level::kDebug;
  if (word == "warn") return Level::kWarn;
  if (word == "error") return Level::kError;
  return Level::kInfo;
}

namespace {

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) return true;
      ++i;
      continue;
    }
    std::size_t n = hx::Utf8SequenceLength(s.substr(i));
    if (n == 0) return true;
    i += n;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    hx::AppendQuoted(out, s);
  } else {
    out += s;
  }
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  std::time_t secs = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(ms).count());
  long off = 0;
  std::tm tm = compat::LocalTime(secs, &off);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(((ms.count() % 1000) + 1000) % 1000));
  out += frac;
  if (off == 0) {
    out += 'Z';
  } else {
    char z[48];
    std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                  (std::labs(off) % 3600) / 60);
    out += z;
  }
  return out;
}

class DiscardSink : public Sink {
 public:
  bool Enabled(Level) const override { return false; }
  void Write(const Record&) override {}
};

// Writes the text form to the rolling file and, independently, to a stdio stream.
class TextSink : public Sink {
 public:
  TextSink(std::shared_ptr<RollingFile> file, std::FILE* out, Level level)
      : file_(std::move(file)), out_(out), level_(level) {}
  bool Enabled(Level level) const override { return level >= level_; }
  void Write(const Record& record) override {
    const std::string line = FormatRecord(record);
    std::lock_guard lock(mu_);
    if (file_) (void)file_->Write(line);  // a lost file record is not reported
    if (out_) {
      std::fwrite(line.data(), 1, line.size(), out_);
      std::fflush(out_);
    }
  }

 private:
  std::shared_ptr<RollingFile> file_;
  std::FILE* out_;
  Level level_;
  std::mutex mu_;
};

std::mutex default_mu;
Logger& DefaultSlot() {
  static Logger logger;
  return logger;
}

}  // namespace

std::string FormatRecord(const Record& record) {
  std::string out = "time=" + FormatTime(record.time) + " level=" + LevelName(record.level) +
                    " msg=";
  AppendValue(out, record.message);
  for (const auto& a : record.attrs) {
    out += ' ';
    out += a.key;
    out += '=';
    AppendValue(out, a.value);
  }
  out += '\n';
  return out;
}

Logger::Logger() : sink_(std::make_shared<DiscardSink>()) {}

Logger Logger::With(std::vector<Attr> attrs) const {
  Logger out = *this;
  for (auto& a : attrs) out.attrs_.push_back(std::move(a));
  return out;
}

void Logger::Log(Level level, std::string_view message, std::vector<Attr> attrs) const {
  if (!sink_->Enabled(level)) return;
  Record r{std::chrono::system_clock::now(), level, std::string(message), attrs_};
  for (auto& a : attrs) r.attrs.push_back(std::move(a));
  sink_->Write(r);
}

// --- rolling file ---

RollingFile::RollingFile(std::string path, std::uint64_t max_size,
                         std::function<std::chrono::system_clock::time_point()> clock)
    : path_(std::move(path)), max_size_(max_size), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

RollingFile::~RollingFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RollingFile::BackupName() const {
  const fs::path p = compat::Utf8Path(path_);
  const auto t = clock_();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  std::time_t secs = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(ms).count());
  std::tm tm = compat::UtcTime(secs);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &tm);
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms.count() % 1000));
  return compat::Utf8String(p.parent_path() / compat::Utf8Path(compat::Utf8String(p.stem()) + "-" +
                                                               std::string(buf, n) + frac +
                                                               compat::Utf8String(p.extension())));
}

hx::Status RollingFile::OpenNew() {
  std::error_code ec;
  fs::create_directories(compat::Utf8Path(path_).parent_path(), ec);
  if (ec) return hx::Fail(hx::kIO, "make log folder: " + ec.message());
  int mode = 0600;
  compat::FileStat st{};
  if (compat::StatPath(path_, &st) == 0) {
    mode = st.st_mode & 0777;
    const std::string backup = BackupName();
    if (compat::RenamePath(path_, backup) != 0)
      return std::unexpected(hx::FromErrno(errno, "rename " + path_));
  }
  int fd = compat::OpenFile(path_, O_CREAT | O_WRONLY | O_TRUNC | compat::kOpenPrivate, mode);
  if (fd < 0) return std::unexpected(hx::FromErrno(errno, "open " + path_));
#ifndef _WIN32
  // The umask may have taken bits away (Windows files have no mode bits).
  ::fchmod(fd, static_cast<mode_t>(mode));
#endif
  fd_ = fd;
  size_ = 0;
  return {};
}

hx::Status RollingFile::OpenExisting(std::size_t first_write) {
  compat::FileStat st{};
  if (compat::StatPath(path_, &st) != 0) return OpenNew();
  if (static_cast<std::uint64_t>(st.st_size) + first_write >= max_size_) return OpenNew();
  int fd = compat::OpenFile(path_, O_WRONLY | O_APPEND | compat::kOpenPrivate);
  if (fd < 0) return OpenNew();
  fd_ = fd;
  size_ = static_cast<std::uint64_t>(st.st_size);
  return {};
}

hx::Status RollingFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (data.size() > max_size_)
    return hx::Fail(hx::kLimitReached, "log record larger than the largest file size");
  if (fd_ < 0) {
    if (auto s = OpenExisting(data.size()); !s) return s;
  } else if (size_ + data.size() > max_size_) {
    ::close(fd_);
    fd_ = -1;
    if (auto s = OpenNew(); !s) return s;
  }
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(hx::FromErrno(errno, "write " + path_));
    }
    done += static_cast<std::size_t>(n);
  }
  size_ += done;
  return {};
}

hx::Status RollingFile::Rotate() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return OpenNew();
}

Logger NewTextLogger(std::shared_ptr<RollingFile> file, std::FILE* out, Level level) {
  return Logger(std::make_shared<TextSink>(std::move(file), out, level));
}

hx::Result<Made> Get(const Settings& settings) {
  std::error_code ec;
  const fs::path folder = fs::absolute(compat::Utf8Path(settings.path), ec);
  if (ec) return hx::Fail(hx::kIO, "make log folder absolute: " + ec.message());
  auto file = std::make_shared<RollingFile>(
      compat::Utf8String(folder / compat::Utf8Path(settings.filename)));
  Made made;
  made.logger =
      NewTextLogger(file, settings.to_stdout ? stdout : nullptr, ParseLevel(settings.level));
  made.rotate = [file] { return file->Rotate(); };
  return made;
}

void SetDefault(Logger logger) {
  std::lock_guard lock(default_mu);
  DefaultSlot() = std::move(logger);
}

Logger Default() {
  std::lock_guard lock(default_mu);
  return DefaultSlot();
}

void System(std::string_view line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fprintf(stdout, "[SYSTEM] %.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stdout);
}

void MemorySink::Write(const Record& record) {
  std::lock_guard lock(mu_);
  records_.push_back(record);
}

std::vector<Record> MemorySink::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

bool MemorySink::Has(std::string_view message, std::string_view key,
                     std::string_view value) const {
  std::lock_guard lock(mu_);
  for (const auto& r : records_) {
    if (r.message != message) continue;
    if (key.empty()) return true;
    for (const auto& a : r.attrs)
      if (a.key == key && (value.empty() || a.value == value)) return true;
  }
  return false;
}

int MemorySink::CountOf(std::string_view message) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& r : records_) n += r.message == message;
  return n;
}

}  // namespace hx::orchestrator::log
