#include "ntfshelper/helper_log.h"

#include <Poco/ArchiveStrategy.h>
#include <Poco/Exception.h>
#include <Poco/FormattingChannel.h>
#include <Poco/LogFile.h>
#include <Poco/PurgeStrategy.h>
#include <Poco/UnicodeConverter.h>

#include <cstdio>
#include <ctime>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

long systemThreadId() {
#ifdef _WIN32
  return static_cast<long>(::GetCurrentThreadId());
#else
  return static_cast<long>(::gettid());
#endif
}

namespace {

// "MM-DD-YY HH:MM:SS:" of one second in local time.
struct LocalSecond {
  static constexpr std::size_t kSize = 18;
  std::int64_t second = INT64_MIN;
  char text[40] = {};
};

void formatLocalSecond(std::int64_t second, LocalSecond& out) {
  const auto t = static_cast<std::time_t>(second);
  std::tm local{};
#ifdef _WIN32
  ::localtime_s(&local, &t);
#else
  ::localtime_r(&t, &local);
#endif
  std::snprintf(out.text, sizeof out.text, "%02d-%02d-%02d %02d:%02d:%02d:", local.tm_mon + 1,
                local.tm_mday, local.tm_year % 100, local.tm_hour, local.tm_min, local.tm_sec);
  out.second = second;
}

}  // namespace

void HelperLineFormatter::format(const Poco::Message& msg, std::string& text) {
  static constexpr char kPriorities[] = "?FCEWNIDT";
  thread_local LocalSecond stamp;
  thread_local const long tid = systemThreadId();
  const Poco::Timestamp::TimeVal micros = msg.getTime().epochMicroseconds();
  std::int64_t second = micros / 1000000;
  std::int64_t rest = micros % 1000000;
  if (rest < 0) {
    --second;
    rest += 1000000;
  }
  if (second != stamp.second) formatLocalSecond(second, stamp);
  const int millis = static_cast<int>(rest / 1000);
  const auto priority = static_cast<unsigned>(msg.getPriority());
  char tail[48];
  const int n = std::snprintf(tail, sizeof tail, "%03d [%ld] %c: ", millis, tid,
                              kPriorities[priority < sizeof kPriorities - 1 ? priority : 0]);
  text.reserve(text.size() + LocalSecond::kSize + static_cast<std::size_t>(n) +
               msg.getText().size());
  text.append(stamp.text, LocalSecond::kSize);
  text.append(tail, static_cast<std::size_t>(n));
  text.append(msg.getText());
}

// One open log file: its handle and the bytes in it.
class HelperLogFile::File {
 public:
  explicit File(const std::string& path) : path_(path) {
#ifdef _WIN32
    std::wstring wide;
    Poco::UnicodeConverter::toUTF16(path, wide);
    handle_ = ::CreateFileW(wide.c_str(), FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    LARGE_INTEGER size{};
    if (handle_ == INVALID_HANDLE_VALUE || !::GetFileSizeEx(handle_, &size)) {
      if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
      throw Poco::OpenFileException(path);
    }
    size_ = static_cast<std::uint64_t>(size.QuadPart);
#else
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw Poco::OpenFileException(path);
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
#endif
  }
  ~File() {
#ifdef _WIN32
    ::CloseHandle(handle_);
#else
    ::close(fd_);
#endif
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  std::uint64_t size() const { return size_.load(std::memory_order_relaxed); }

  // The text and its line end, in one write.
  void append(const std::string& text) {
#ifdef _WIN32
    std::string line;
    line.reserve(text.size() + 16);
    for (char c : text) {
      if (c == '\n') {
        line += "\r\n";
      } else {
        line += c;
      }
    }
    line += "\r\n";
    // An append handle's writes are whole on Windows itself, but not under every emulation of
    // it (wine seeks and writes): one writer at a time keeps the lines whole everywhere.
    std::lock_guard lock(write_);
    DWORD written = 0;
    if (!::WriteFile(handle_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) ||
        !::FlushFileBuffers(handle_)) {
      throw Poco::WriteFileException(path_);
    }
    size_.fetch_add(written, std::memory_order_relaxed);
#else
    char end = '\n';
    iovec parts[2] = {{const_cast<char*>(text.data()), text.size()}, {&end, 1}};
    const ssize_t written = ::writev(fd_, parts, 2);
    if (written < 0) throw Poco::WriteFileException(path_);
    size_.fetch_add(static_cast<std::uint64_t>(written), std::memory_order_relaxed);
    if (static_cast<std::size_t>(written) != text.size() + 1) {
      throw Poco::WriteFileException(path_);
    }
#endif
  }

 private:
  const std::string path_;
#ifdef _WIN32
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::mutex write_;
#else
  int fd_ = -1;
#endif
  std::atomic<std::uint64_t> size_{0};
};

HelperLogFile::HelperLogFile(std::string path, std::uint64_t rotateBytes, int keep)
    : path_(std::move(path)), rotateBytes_(rotateBytes), keep_(keep) {}

HelperLogFile::~HelperLogFile() = default;

void HelperLogFile::open() { (void)current(); }

void HelperLogFile::close() {
  std::lock_guard lock(rotation_);
  file_.store(nullptr);
}

std::shared_ptr<HelperLogFile::File> HelperLogFile::current() {
  if (auto file = file_.load()) return file;
  std::lock_guard lock(rotation_);
  auto file = file_.load();
  if (!file) {
    file = std::make_shared<File>(path_);
    file_.store(file);
  }
  return file;
}

std::shared_ptr<HelperLogFile::File> HelperLogFile::rotate(const std::shared_ptr<File>& full) {
  std::lock_guard lock(rotation_);
  if (auto now = file_.load(); now != full) return now;  // another thread rotated it already
  // The library's own archiving and purging, so that the archives are named and kept as its
  // file channel keeps them. Writers still holding the full file finish their line into it.
  try {
    Poco::ArchiveByNumberStrategy archive;
    delete archive.archive(new Poco::LogFile(path_));
    try {
      Poco::PurgeByCountStrategy(keep_).purge(path_);
    } catch (...) {
      // An archive that cannot be purged stays.
    }
  } catch (...) {
    // Not archived: the lines go on into the same file.
  }
  auto file = std::make_shared<File>(path_);
  file_.store(file);
  return file;
}

void HelperLogFile::log(const Poco::Message& msg) {
  std::shared_ptr<File> file = current();
  if (file->size() >= rotateBytes_) file = rotate(file);
  file->append(msg.getText());
}

void logLine(Poco::Logger& logger, Poco::Message::Priority priority, const std::string& text) {
  if (!logger.is(priority)) return;
  thread_local Poco::Message msg;
  msg.setSource(logger.name());
  msg.setText(text);
  msg.setPriority(priority);
  msg.setTime(Poco::Timestamp());
  logger.log(msg);
}

Poco::AutoPtr<Poco::Channel> makeHelperLogChannel(const std::string& path) {
  Poco::AutoPtr<Poco::Formatter> formatter(new HelperLineFormatter);
  Poco::AutoPtr<Poco::Channel> file(new HelperLogFile(path));
  return Poco::AutoPtr<Poco::Channel>(new Poco::FormattingChannel(formatter, file));
}
