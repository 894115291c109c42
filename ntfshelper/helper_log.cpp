#include "ntfshelper/helper_log.h"

#include <Poco/ArchiveStrategy.h>
#include <Poco/Exception.h>
#include <Poco/LogFile.h>
#include <Poco/PurgeStrategy.h>
#include <Poco/UnicodeConverter.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

#include "os/thread_slot.h"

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

namespace {

// Appends `value` in decimal, at least `width` digits with leading zeros.
void appendDecimal(std::string& text, unsigned long value, int width) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n < width) digits[n++] = '0';
  while (n > 0) text += digits[--n];
}

// " [tid] " of the calling thread.
struct ThreadIdText {
  ThreadIdText() {
    const long tid = systemThreadId();
    text = " [";
    if (tid < 0) text += '-';
    appendDecimal(text, static_cast<unsigned long>(tid < 0 ? -tid : tid), 1);
    text += "] ";
  }
  std::string text;
};

}  // namespace

void HelperLineFormatter::format(const Poco::Message& msg, std::string& text) {
  static constexpr char kPriorities[] = "?FCEWNIDT";
  thread_local LocalSecond stamp;
  static hx::os::PerThread<ThreadIdText> tids;
  const ThreadIdText& tid = tids.Get();
  const Poco::Timestamp::TimeVal micros = msg.getTime().epochMicroseconds();
  std::int64_t second = micros / 1000000;
  std::int64_t rest = micros % 1000000;
  if (rest < 0) {
    --second;
    rest += 1000000;
  }
  if (second != stamp.second) formatLocalSecond(second, stamp);
  const auto priority = static_cast<unsigned>(msg.getPriority());
  text.reserve(text.size() + LocalSecond::kSize + 3 + tid.text.size() + 3 + msg.getText().size());
  text.append(stamp.text, LocalSecond::kSize);
  appendDecimal(text, static_cast<unsigned long>(rest / 1000), 3);
  text += tid.text;
  text += kPriorities[priority < sizeof kPriorities - 1 ? priority : 0];
  text += ": ";
  text.append(msg.getText());
}

// The log file behind one handle that stays for the channel's life: opening the file again (a
// rotation, or the first line after close()) puts the new file behind the same handle, so
// writers read the handle without a lock or a reference count.
class HelperLogFile::File {
 public:
  explicit File(std::string path) : path_(std::move(path)) {}
  ~File() {
#ifdef _WIN32
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
#else
    if (fd_ >= 0) ::close(fd_);
#endif
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool isOpen() const { return open_.load(std::memory_order_acquire); }
  std::uint64_t size() const { return size_.load(std::memory_order_relaxed); }

  // Opens (creating) the path for appending behind the handle. A failure throws the library's
  // open-file exception and leaves the handle as it was. REQUIRES: the channel's rotation lock.
  void reopen() {
#ifdef _WIN32
    std::wstring wide;
    Poco::UnicodeConverter::toUTF16(path_, wide);
    HANDLE handle = ::CreateFileW(wide.c_str(), FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    LARGE_INTEGER size{};
    if (handle == INVALID_HANDLE_VALUE || !::GetFileSizeEx(handle, &size)) {
      if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
      throw Poco::OpenFileException(path_);
    }
    {
      std::lock_guard lock(write_);
      std::swap(handle_, handle);
      size_.store(static_cast<std::uint64_t>(size.QuadPart), std::memory_order_relaxed);
    }
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
#else
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      throw Poco::OpenFileException(path_);
    }
    if (fd_ < 0) {
      fd_ = fd;  // published to writers by open_
    } else {
      // The new file takes the number at once; a write under way ends in the file it began in.
      const int taken = ::dup3(fd, fd_, O_CLOEXEC);
      ::close(fd);
      if (taken < 0) throw Poco::OpenFileException(path_);
    }
    size_.store(static_cast<std::uint64_t>(st.st_size), std::memory_order_relaxed);
#endif
    open_.store(true, std::memory_order_release);
  }

  // REQUIRES: the channel's rotation lock.
  void markClosed() { open_.store(false, std::memory_order_release); }

  // The text and its line end, in one write. REQUIRES: isOpen() was seen true.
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
  HANDLE handle_ = INVALID_HANDLE_VALUE;  // guarded by write_
  std::mutex write_;
#else
  int fd_ = -1;  // set once, by the first opening
#endif
  std::atomic<bool> open_{false};
  std::atomic<std::uint64_t> size_{0};
};

HelperLogFile::HelperLogFile(std::string path, std::uint64_t rotateBytes, int keep)
    : path_(std::move(path)),
      rotateBytes_(rotateBytes),
      keep_(keep),
      file_(std::make_unique<File>(path_)) {}

HelperLogFile::~HelperLogFile() = default;

void HelperLogFile::open() {
  if (file_->isOpen()) return;
  std::lock_guard lock(rotation_);
  if (!file_->isOpen()) file_->reopen();
}

void HelperLogFile::close() {
  std::lock_guard lock(rotation_);
  file_->markClosed();
}

void HelperLogFile::rotate() {
  std::lock_guard lock(rotation_);
  if (!file_->isOpen()) {
    file_->reopen();  // closed meanwhile: the line goes into the file opened afresh
    return;
  }
  if (file_->size() < rotateBytes_) return;  // another thread rotated it already
  // The library's own archiving and purging, so that the archives are named and kept as its
  // file channel keeps them. Writers in the middle of a line finish it into the full file.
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
  file_->reopen();
}

void HelperLogFile::log(const Poco::Message& msg) { write(msg.getText()); }

void HelperLogFile::write(const std::string& line) {
  this->open();
  if (file_->size() >= rotateBytes_) rotate();
  file_->append(line);
}

HelperLogChannel::HelperLogChannel(const std::string& path) : file_(new HelperLogFile(path)) {}

void HelperLogChannel::open() { file_->open(); }

void HelperLogChannel::close() { file_->close(); }

void HelperLogChannel::log(const Poco::Message& msg) {
  static hx::os::PerThread<std::string> lines;
  std::string& line = lines.Get();
  line.clear();
  formatter_.format(msg, line);
  file_->write(line);
}

void logLine(Poco::Logger& logger, Poco::Message::Priority priority, const std::string& text) {
  if (!logger.is(priority)) return;
  static hx::os::PerThread<Poco::Message> msgs;
  Poco::Message& msg = msgs.Get();
  msg.setSource(logger.name());
  msg.setText(text);
  msg.setPriority(priority);
  msg.setTime(Poco::Timestamp());
  logger.log(msg);
}

Poco::AutoPtr<Poco::Channel> makeHelperLogChannel(const std::string& path) {
  return Poco::AutoPtr<Poco::Channel>(new HelperLogChannel(path));
}
