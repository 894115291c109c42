/*
 * Runs a worker process and passes it messages over a loopback TCP connection, one length-prefixed
 * JSON frame at a time. Start launches the process and watches its output, where "server ok" fills
 * the token queue. Handle sends a frame, waits for the verdict line, then for "next", and only
 * then puts a token back. Replies are read by the waiting thread itself, with ReadLoop taking over
 * the socket in quiet moments; read_mu_ keeps the two apart. A broken pipe, an exited process, a
 * timeout or a lost connection ends in Stop, after which no message is admitted.
 */
#include "orchestrator/actor/workers/consumer/tcp_manager.h"

#include "orchestrator/utils/text.h"
#include "pkg/http/listen.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#endif
#include <unistd.h>  // the worker's output pipes

#include <cerrno>
#include <cstring>
#include <thread>

namespace hx::orchestrator::consumer {

const std::error_code kAlreadyClosed = hx::Sentinel("already closed");
const std::error_code kNoConnection = hx::Sentinel("no connection could be established");

namespace {

// The socket and wake-up calls of the two systems. A wake-up is an eventfd on Linux and an event
// on Windows: the stop one stays set once posted, the wake one is taken by the wait that sees it.
#ifdef _WIN32
using SocketLength = int;
int SocketErrno() { return ::WSAGetLastError(); }
// Codes after which the same call can simply be tried again; other codes end the read or write
// that met them.
bool WouldBlock(int e) { return e == WSAEWOULDBLOCK || e == WSAETIMEDOUT || e == WSAEINTR; }
std::string SocketErrorText(int e) { return "socket error " + std::to_string(e); }
// `stays` selects a manual-reset event, which remains set for later waits, while an auto-reset one
// is cleared by the first wait that it ends.
std::intptr_t NewWakeup(bool stays) {
  return reinterpret_cast<std::intptr_t>(::CreateEventW(nullptr, stays, FALSE, nullptr));
}
void PostWakeup(std::intptr_t w) { ::SetEvent(reinterpret_cast<HANDLE>(w)); }
void TakeWakeup(std::intptr_t) {}  // an auto-reset event is taken by the wait that saw it
void CloseWakeup(std::intptr_t w) { ::CloseHandle(reinterpret_cast<HANDLE>(w)); }
void CloseSocket(std::intptr_t s) { ::closesocket(static_cast<SOCKET>(s)); }
void ShutdownSocket(std::intptr_t s) { ::shutdown(static_cast<SOCKET>(s), SD_BOTH); }
#else
using SocketLength = socklen_t;
int SocketErrno() { return errno; }
bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }
std::string SocketErrorText(int e) { return std::strerror(e); }
// The flag is not needed here: an eventfd stays readable until someone reads it, and the stop one
// is never read.
std::intptr_t NewWakeup(bool) { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
// Adds one to the eventfd's counter, so several posts before a take merge into a single wake-up.
void PostWakeup(std::intptr_t w) {
  std::uint64_t one = 1;
  (void)!::write(static_cast<int>(w), &one, sizeof one);
}
// One read sets the counter back to zero. The descriptor is non-blocking, so a take with nothing
// posted returns at once.
void TakeWakeup(std::intptr_t w) {
  std::uint64_t n;
  (void)!::read(static_cast<int>(w), &n, sizeof n);
}
void CloseWakeup(std::intptr_t w) { ::close(static_cast<int>(w)); }
void CloseSocket(std::intptr_t s) { ::close(static_cast<int>(s)); }
// Ends a receive that is blocked in another thread while the descriptor stays open, so its number
// cannot be reused under that thread.
void ShutdownSocket(std::intptr_t s) { ::shutdown(static_cast<int>(s), SHUT_RDWR); }
#endif

}  // namespace
const std::error_code kMarshalFailed = hx::Sentinel("failed to marshal message");
const std::error_code kWriteFailed = hx::Sentinel("failed to write message to TCP Server");
// Handle returns one of these when no verdict came: the first when the deadline passed, the second
// when the manager was stopped gracefully, the third for other ends of the connection.
const std::error_code kHandlingTimeout = hx::Sentinel("timeout reached for message handling");
const std::error_code kManagerStopped = hx::Sentinel("TCP Manager stopped while handling message");
const std::error_code kConnectionLost =
    hx::Sentinel("TCP Server connection lost while handling message");

namespace {

using log::A;
using Clock = std::chrono::steady_clock;

void AppendEscaped(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  auto u = [&](unsigned cp) {
    out += "\\u";
    // Takes four bits at a time from the top: 0x2028 gives the digits 2, 0, 2, 8.
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
  };
  // Bytes that are written as they are (printable ASCII but for the escaped ones) are copied a
  // run at a time.
  auto plain = [](unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  };
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (plain(c)) {
      std::size_t end = i + 1;
      while (end < s.size() && plain(static_cast<unsigned char>(s[end]))) ++end;
      out.append(s.data() + i, end - i);
      i = end;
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
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          u(c);
          break;
        default:
          if (c < 0x20)
            u(c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // A UTF-8 sequence: copy it when valid, U+FFFD for each byte that does not start one.
    std::size_t n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool valid = n != 0 && i + n <= s.size();
    unsigned cp = 0;
    if (valid) {
      // Strips the length marker from the lead byte: the mask is 0x1F, 0x0F or 0x07 for 2, 3 or 4
      // bytes. C3 A9 leaves 3, and (3 << 6) | 0x29 gives U+00E9.
      cp = c & (0xFF >> (n + 1));
      for (std::size_t k = 1; k < n && valid; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        valid = (cc & 0xC0) == 0x80;
        cp = (cp << 6) | (cc & 0x3F);
      }
      // No overlong forms, no surrogates, nothing past U+10FFFF.
      static const unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      // kMin is indexed by the sequence length. C0 80 decodes to 0, below the 0x80 that two bytes
      // must reach, and is refused.
      valid = valid && cp >= kMin[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!valid) {
      out += "\ufffd";
      // Only one byte is skipped, so the following bytes are examined afresh: E2 followed by '('
      // gives U+FFFD and then '('.
      ++i;
      continue;
    }
    // These two separators are legal in JSON but were line ends inside older JavaScript string
    // literals, so they are escaped although valid.
    if (cp == 0x2028 || cp == 0x2029) {
      u(cp);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// Reads LF-ended lines (a CR before the LF dropped) from a descriptor; a line longer than
// `max_line` ends the stream with an error.
class LineReader {
 public:
  // The descriptor is borrowed: the reader never closes it, WatchOutput does.
  LineReader(int fd, std::size_t max_line) : fd_(fd), max_line_(max_line) {}
  // True with a line; false at the end of the stream (error() tells why).
  bool Next(std::string& line) {
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        // A line of exactly max_line_ bytes passes. A trailing CR counts towards the limit because
        // it is dropped only afterwards.
        if (nl > max_line_) return Fail("line too long");
        line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      // Without an LF in sight the buffer must not grow on, so the limit is also applied to an
      // unfinished line before more is read.
      if (buf_.size() > max_line_) return Fail("line too long");
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(std::strerror(errno));
      // An unfinished last line is still delivered. The next call finds the buffer empty, reads
      // the end again and returns false with error() left empty.
      if (n == 0) {
        if (buf_.empty()) return false;
        line.swap(buf_);
        buf_.clear();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  const std::string& error() const { return error_; }

 private:
  bool Fail(std::string e) {
    error_ = std::move(e);
    return false;
  }
  int fd_;
  std::size_t max_line_;
  std::string buf_;
  std::string error_;
};

}  // namespace

namespace {

constexpr std::size_t kHeaderSize = 21;  // "SIZE=" and 16 digits

void AppendMessage(std::string& out, const NewMessageReceived& m) {
  out += "{\"id\":";
  AppendEscaped(out, m.Id);
  out += ",\"topic\":";
  AppendEscaped(out, m.Topic);
  out += ",\"data\":";
  AppendEscaped(out, m.Data);
  out += ",\"trace\":";
  AppendEscaped(out, m.Trace);
  out += '}';
}

// Writes "SIZE=" and `length` in 16 zero-padded digits (the low 16 digits of a longer number).
void WriteHeader(char* at, std::size_t length) {
  std::memcpy(at, "SIZE=", 5);
  // Fills from the right, so unused places become zeros: a length of 123 gives
  // SIZE=0000000000000123.
  for (int i = static_cast<int>(kHeaderSize) - 1; i >= 5; --i) {
    at[i] = static_cast<char>('0' + length % 10);
    length /= 10;
  }
}

// A whole frame, header and JSON, built in one string.
std::string Frame(const NewMessageReceived& m) {
  std::string frame(kHeaderSize, '0');
  // The JSON keys, quotes and punctuation take 41 bytes, so 48 covers them. Escaping may lengthen
  // the texts, in which case the string grows by itself.
  frame.reserve(kHeaderSize + 48 + m.Id.size() + m.Topic.size() + m.Data.size() + m.Trace.size());
  AppendMessage(frame, m);
  // The header is filled in last because the length is known only after escaping. It counts the
  // JSON bytes and not the 21 of the header itself.
  WriteHeader(frame.data(), frame.size() - kHeaderSize);
  return frame;
}

}  // namespace

// The content alone; FrameHeader of its size followed by this string gives the same bytes as
// Frame.
std::string EncodeMessage(const NewMessageReceived& m) {
  std::string out;
  AppendMessage(out, m);
  return out;
}

std::string FrameHeader(std::size_t length) {
  std::string header(kHeaderSize, '0');
  WriteHeader(header.data(), length);
  return header;
}

hx::Result<int> FindAvailablePort() { return hx::http::FreePort(); }

// Starts no process and opens no connection. Both wake-ups exist from here on, so Stop can post
// one even if CheckConn was never called.
TCPManager::TCPManager(int port, std::size_t token_capacity,
                       std::unique_ptr<workers::Command> command, log::Logger logger)
    : port_(port),
      token_capacity_(token_capacity),
      cmd_(std::move(command)),
      logger_(std::move(logger)),
      tokens_(token_capacity),
      wake_fd_(NewWakeup(false)),
      stop_fd_(NewWakeup(true)) {}

// The threads started by Start and CheckConn each hold a shared_ptr to the manager, so this runs
// only once they have let go, and no read can still be using the descriptors closed here.
TCPManager::~TCPManager() {
  if (conn_ >= 0) CloseSocket(conn_);
#ifdef _WIN32
  if (conn_event_ >= 0) ::WSACloseEvent(reinterpret_cast<WSAEVENT>(conn_event_));
#endif
  if (wake_fd_ >= 0) CloseWakeup(wake_fd_);
  if (stop_fd_ >= 0) CloseWakeup(stop_fd_);
}

// The manager must already be owned by a shared_ptr, since shared_from_this throws otherwise. If
// the command fails to start, the error is returned before any thread exists.
hx::Status TCPManager::Start(OnReadyFunc on_ready) {
  if (closed_) return hx::Fail(kAlreadyClosed, "already closed");
  logger_.Info("Starting TCP Server", {A("cmd", cmd_->String())});
  if (auto s = cmd_->Start(); !s) return s;
  int out = cmd_->StdoutPipe();
  int err = cmd_->StderrPipe();
  auto self = shared_from_this();
  std::thread([self, out, on_ready] { self->WatchOutput(out, true, on_ready); }).detach();
  std::thread([self, err] { self->WatchOutput(err, false, nullptr); }).detach();
  logger_.Info("Started monitoring stderr and stdout for TCP Server");
  std::thread([self] {
    auto st = self->cmd_->Wait();
    // A failing exit status is reported only when no stop was requested, because Stop kills the
    // process itself and a failure is then expected.
    if (!st && !self->ctx_.stop_requested())
      self->logger_.Error("TCP server exited with error",
                          {A("error", st.error()), A("cmd", self->cmd_->String())});
    HX_LOG_DEBUG(self->logger_, "Stopping manager due to command exiting");
    self->Stop(false);
  }).detach();
  return {};
}

// Owns `fd` and closes it at the end. The end of either pipe stops the manager, even if the other
// is still open, and so does a line above 64 KiB, which the reader treats as the end.
void TCPManager::WatchOutput(int fd, bool is_stdout, OnReadyFunc on_ready) {
  LineReader reader(fd, 64 * 1024);
  std::string line;
  while (reader.Next(line)) {
    if (is_stdout) {
      HandleStdoutLine(line, on_ready);
    } else {
      logger_.Warn("TCP server STDERR entry", {A("line", line)});
    }
    // Looked at after each line, so that a "server down" which has just stopped the manager also
    // ends this loop.
    if (ctx_.stop_requested()) break;
  }
  ::close(fd);
  if (!ctx_.stop_requested() && !closed_) {
    HX_LOG_DEBUG(logger_, "Stopping manager due to pipe being closed");
    Stop(false);
  }
  HX_LOG_DEBUG(logger_, is_stdout ? "Exited stdout capture for TCP Server"
                                  : "Exited stderr capture for TCP Server");
}

void TCPManager::HandleStdoutLine(const std::string& line, const OnReadyFunc& on_ready) {
  if (line == "server ok") {
    {
      // Stop sets closed_ and closes tokens_ under the same lock, so the queue cannot be closed
      // halfway through filling. With a capacity of 2, a first "server ok" puts two tokens; a
      // repeated one warns for each token that no longer fits.
      std::lock_guard lock(feeding_);
      if (!closed_) {
        for (std::size_t i = 0; i < token_capacity_; ++i)
          if (!tokens_.TryPut(1))
            logger_.Warn("Token channel already full, ignoring duplicate server ok");
      }
    }
    // Called with the lock released, so the callback may use the manager. It runs for each "server
    // ok" line, also a repeated one or one that comes after closing.
    if (on_ready) on_ready();
  } else if (line == "server down") {
    HX_LOG_DEBUG(logger_, "Stopping manager due to server down response");
    Stop(false);
  } else {
    logger_.Info("TCP server STDOUT entry", {A("line", line)});
  }
}

// Checks and counts under feeding_, the lock under which Stop sets closed_. A handling is
// therefore either refused or already counted when a graceful Stop begins to wait. The lock order
// is feeding_ before wg_mu_. Each true result needs one Leave.
bool TCPManager::Admit() {
  std::lock_guard lock(feeding_);
  if (closed_) return false;
  std::lock_guard wg(wg_mu_);
  ++wg_;
  return true;
}

void TCPManager::Leave() {
  std::lock_guard lock(wg_mu_);
  if (--wg_ == 0) wg_cv_.notify_all();
}

// True only for a "next" line. A "stop" line, a timeout and a lost connection all give false, on
// which Handle stops the manager.
bool TCPManager::WaitReady(std::chrono::nanoseconds timeout) {
  HX_LOG_DEBUG(logger_, "Checking if server is ready for next message");
  bool ready = false;
  switch (ReadFor([&] { return readiness_.Size() > 0; }, Clock::now() + timeout)) {
    case ChanStatus::kTimeout:
      logger_.Warn("Timed out waiting for server readiness");
      return false;
    case ChanStatus::kOk:
      break;
    default:
      // The connection may have ended right after the worker wrote its line, so an answer that is
      // already queued still counts.
      if (readiness_.Size() == 0) return false;
  }
  if (auto v = readiness_.TryRecv()) {
    ready = *v;
  } else {
    return false;
  }
  HX_LOG_DEBUG(logger_, ready ? "Server is ready for next message" : "Server is stopping");
  return ready;
}

// Connects on the first call only; later calls report how that attempt went and never dial again.
// Holding conn_mu_ throughout makes a concurrent caller wait for the outcome.
bool TCPManager::CheckConn() {
  std::lock_guard lock(conn_mu_);
  if (connect_tried_) return conn_ >= 0;
  connect_tried_ = true;
#ifdef _WIN32
  WSADATA wsa;  // Winsock stays started for the program's other sockets
  (void)::WSAStartup(MAKEWORD(2, 2), &wsa);
  std::intptr_t fd = static_cast<std::intptr_t>(::socket(AF_INET, SOCK_STREAM, 0));
#else
  std::intptr_t fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  int rc = fd < 0 ? -1 : ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0) {
    // Read before the socket is closed, since closing may overwrite the error code.
    const int e = SocketErrno();
    hx::Error err(hx::kUnavailable,
                  "dial tcp 127.0.0.1:" + std::to_string(port_) + ": " + SocketErrorText(e));
    if (fd >= 0) CloseSocket(fd);
    logger_.Error("Failed to connect to TCP Server", {A("error", err)});
    return false;
  }
  // Turns off Nagle's algorithm, which could hold back a small segment until earlier data is
  // acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
#ifdef _WIN32
  // The socket's event is set while it has something to read (or was closed); the socket is
  // non-blocking from here on, and receive waits are waits on that event.
  WSAEVENT ev = ::WSACreateEvent();
  ::WSAEventSelect(static_cast<SOCKET>(fd), ev, FD_READ | FD_CLOSE);
  conn_event_ = reinterpret_cast<std::intptr_t>(ev);
#else
  timeval quantum{0, 20000};  // receive waits look at their deadline every 20 ms
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quantum, sizeof quantum);
#endif
  conn_ = fd;
  auto self = shared_from_this();
  std::thread([self] { self->ReadLoop(); }).detach();
  return true;
}

// Turns one reply line into a queue entry. "message ok 17" gives a true verdict with id "17", and
// a bare "message ok" an empty id, which fits whichever message waits. The space in the prefixes
// keeps a word such as "message okay" from matching.
void TCPManager::ProcessLine(const std::string& raw) {
  const std::string line = Trim(raw);
  HX_LOG_DEBUG(logger_, "Got TCP Response", {A("response", line)});
  if (line == "next" || line == "stop") {
    if (!readiness_.TryPut(line == "next")) logger_.Warn("Dropping duplicate readiness token");
  } else if (line == "message ok" || line.starts_with("message ok ")) {
    PublishVerdict(Verdict{true, Trim(std::string_view(line).substr(10))});
  } else if (line == "message failed" || line.starts_with("message failed ")) {
    PublishVerdict(Verdict{false, Trim(std::string_view(line).substr(14))});
  } else {
    HX_LOG_DEBUG(logger_, "Ignoring unknown TCP protocol line", {A("line", line)});
  }
}

void TCPManager::PublishVerdict(Verdict v) {
  std::lock_guard lock(waiting_mu_);
  // A verdict for another message never takes the one slot from the verdict of the message that
  // waits: a worker may write a stale verdict and the right one in one write, and both lines are
  // read before the handling looks at the slot.
  if (waiting_ != nullptr && !v.id.empty() && v.id != waiting_->Id) {
    MessageLogger(logger_, *waiting_)
        .Warn("Discarding TCP response with mismatched message id", {A("got", v.id)});
    return;
  }
  // With no message waiting, the verdict is queued all the same; the next Expect throws it away.
  if (!results_.TryPut(std::move(v))) logger_.Warn("Dropping duplicate message response token");
}

// Keeps only a pointer, so Handle must clear it with null before the message goes out of scope.
// Emptying the queue and setting the pointer happen under one lock, so no verdict can slip in
// between them.
void TCPManager::Expect(const NewMessageReceived* message) {
  std::lock_guard lock(waiting_mu_);
  if (message != nullptr) {
    // A verdict still queued belongs to an earlier message: it must not settle this one.
    while (auto stale = results_.TryRecv())
      logger_.Warn("Discarding stale TCP response", {A("got", stale->id)});
  }
  waiting_ = message;
}

log::Logger TCPManager::MessageLogger(const log::Logger& base, const NewMessageReceived& message) {
  return base.With({A("message-id", message.Id), A("trace", message.Trace)});
}

// Handles the complete lines in read_buf_ and leaves an unfinished one for the next read. False
// means that reading must end, either for an overlong line, which also sets eof_, or for a stop.
// The caller holds read_mu_.
bool TCPManager::DrainLines() {
  for (;;) {
    auto nl = read_buf_.find('\n');
    if (nl == std::string::npos) {
      if (read_buf_.size() > kMaxReplyLine) {
        read_error_ = "bufio.Scanner: token too long";
        eof_ = true;
        return false;
      }
      return true;
    }
    if (nl > kMaxReplyLine) {
      read_error_ = "bufio.Scanner: token too long";
      eof_ = true;
      return false;
    }
    std::string line = read_buf_.substr(0, nl);
    read_buf_.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ProcessLine(line);
    if (ctx_.stop_requested()) return false;
  }
}

TCPManager::Fill TCPManager::Receive() {
#ifdef _WIN32
  // The same 20 ms quantum as a receive time-out (which would leave a Windows socket unusable).
  const Fill f = ReadSome(20, false);
  // A stop is passed on as a timeout because ReadFor then checks for an answer first and for the
  // stop second.
  return f == Fill::kStopped ? Fill::kTimeout : f;
#else
  std::intptr_t fd;
  {
    // The lock covers just the copy. A receive made under it would keep Stop from taking conn_mu_
    // to shut the connection down.
    std::lock_guard lock(conn_mu_);
    fd = conn_;
  }
  // A blocking receive: it returns with data, at the end of the stream (also when Stop shuts
  // the connection down), or after the socket's receive time-out, when the caller looks at its
  // deadline and the manager's context again.
  char chunk[4096];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n > 0) {
    read_buf_.append(chunk, static_cast<std::size_t>(n));
    return Fill::kData;
  }
  if (n == 0) return Fill::kEof;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Fill::kTimeout;
  read_error_ = std::strerror(errno);
  return Fill::kEof;
#endif
}

// Waits for data, a stop or, if `watch_wake` is set, a request to give up the connection, then
// reads once. A negative timeout waits without limit. The caller holds read_mu_, which guards
// read_buf_ and read_error_.
TCPManager::Fill TCPManager::ReadSome(int timeout_ms, bool watch_wake) {
  std::intptr_t fd;
  std::intptr_t event;
  {
    std::lock_guard lock(conn_mu_);
    fd = conn_;
    event = conn_event_;
  }
#ifdef _WIN32
  HANDLE waits[3] = {reinterpret_cast<HANDLE>(stop_fd_), reinterpret_cast<HANDLE>(wake_fd_),
                     reinterpret_cast<HANDLE>(event)};
  // The socket's event last: a set stop or wake-up is seen first, as poll's order does here.
  HANDLE* first = waits;
  DWORD count = 3;
  if (!watch_wake) {
    waits[1] = waits[2];
    count = 2;
  }
  const DWORD got = ::WaitForMultipleObjects(
      count, first, FALSE, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
  if (got == WAIT_TIMEOUT) return Fill::kTimeout;
  if (got == WAIT_OBJECT_0) return Fill::kStopped;
  if (watch_wake && got == WAIT_OBJECT_0 + 1) return Fill::kWake;
  // The socket's event is the last one waited on, at index 2 with the wake-up and 1 without. Other
  // results, such as a failed wait, count as the end of the stream.
  if (got != WAIT_OBJECT_0 + count - 1) return Fill::kEof;
  WSANETWORKEVENTS seen{};  // resets the event; a receive that leaves data sets it again
  ::WSAEnumNetworkEvents(static_cast<SOCKET>(fd), reinterpret_cast<WSAEVENT>(event), &seen);
  char chunk[4096];
  const int n = ::recv(static_cast<SOCKET>(fd), chunk, sizeof chunk, 0);
  if (n < 0 && WouldBlock(SocketErrno())) return Fill::kTimeout;
  if (n < 0) {
    read_error_ = SocketErrorText(SocketErrno());
    return Fill::kEof;
  }
#else
  (void)event;
  pollfd fds[3] = {{static_cast<int>(fd), POLLIN, 0},
                   {static_cast<int>(stop_fd_), POLLIN, 0},
                   {static_cast<int>(wake_fd_), POLLIN, 0}};
  int rc = ::poll(fds, watch_wake ? 3 : 2, timeout_ms);
  if (rc < 0) return errno == EINTR ? Fill::kTimeout : Fill::kEof;
  if (rc == 0) return Fill::kTimeout;
  // Checked before the socket, so data that arrives together with a stop is left unread.
  if (fds[1].revents != 0) return Fill::kStopped;
  if (watch_wake && fds[2].revents != 0) {
    // Left untaken, the wake-up would make the reader's next poll return at once.
    TakeWakeup(wake_fd_);
    return Fill::kWake;
  }
  char chunk[4096];
  ssize_t n = ::read(static_cast<int>(fd), chunk, sizeof chunk);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return Fill::kTimeout;
  if (n < 0) {
    read_error_ = std::strerror(errno);
    return Fill::kEof;
  }
#endif
  if (n == 0) return Fill::kEof;
  read_buf_.append(chunk, static_cast<std::size_t>(n));
  return Fill::kData;
}

// Reads and dispatches reply lines until `ready` holds. That test comes before the end of stream,
// the stop and the deadline, so an answer that has already arrived wins over all three.
ChanStatus TCPManager::ReadFor(const std::function<bool()>& ready, Clock::time_point deadline) {
  // Take the connection over from the reply reader for the time of this wait, so that the
  // reply is read on the waiting thread itself.
  bool wake;
  {
    // Setting the wish and looking at the reader's state under one lock leaves no gap: either
    // ReadLoop sees want_read_ and stays away, or it is marked as polling and gets the wake-up. A
    // post made before its poll begins is kept until then.
    std::lock_guard lock(want_mu_);
    want_read_ = true;
    wake = reader_polling_;
  }
  if (wake) PostWakeup(wake_fd_);
  ChanStatus status;
  {
    std::lock_guard rl(read_mu_);
    if (!eof_) (void)DrainLines();
    for (;;) {
      if (ready()) {
        status = ChanStatus::kOk;
        break;
      }
      if (eof_) {
        status = ChanStatus::kClosed;
        break;
      }
      if (ctx_.stop_requested()) {
        status = ChanStatus::kStopped;
        break;
      }
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        status = ChanStatus::kTimeout;
        break;
      }
      switch (Receive()) {
        case Fill::kData:
          // DrainLines may fail after it has queued the awaited answer; in that case the loop goes
          // round once more and returns kOk.
          if (!DrainLines() && !ready()) {
            status = eof_ ? ChanStatus::kClosed : ChanStatus::kStopped;
            goto done;
          }
          break;
        case Fill::kEof:
          (void)DrainLines();
          eof_ = true;
          break;
        case Fill::kStopped:
          status = ready() ? ChanStatus::kOk : ChanStatus::kStopped;
          goto done;
        default:
          break;
      }
    }
  done:;
  }
  {
    // The release time starts the quiet period of ReadLoop. No notification is needed, because its
    // wait always has a time limit.
    std::lock_guard lock(want_mu_);
    want_read_ = false;
    last_release_ = Clock::now();
  }
  return status;
}

void TCPManager::ReadLoop() {
  // While messages flow, the handlings read their own replies; the reader takes the connection
  // only once it has been quiet for a moment, to see lines and the end of the stream between
  // messages.
  constexpr auto kQuiet = std::chrono::milliseconds(50);
  for (;;) {
    {
      std::unique_lock lock(want_mu_);
      for (;;) {
        if (ctx_.stop_requested()) break;
        const auto quiet_until = last_release_ + kQuiet;
        if (want_read_ || Clock::now() < quiet_until) {
          // While a handling wants the connection the state is looked at again every 50 ms;
          // otherwise the sleep lasts exactly until the quiet period is over.
          want_cv_.wait_until(lock, want_read_ ? Clock::now() + kQuiet : quiet_until);
          continue;
        }
        // Set before read_mu_ is taken, so a handling that arrives from now on knows it must post
        // the wake-up.
        reader_polling_ = true;
        break;
      }
    }
    if (ctx_.stop_requested()) break;
    bool stop = false;
    {
      std::unique_lock rl(read_mu_);
      if (eof_ || !DrainLines()) {
        stop = true;
      } else {
        // No time limit is needed because a wake-up or a stop ends the wait. After a wake-up
        // nothing is done here: the lock is released and the top of the loop waits while
        // want_read_ is set.
        const Fill f = ReadSome(-1, true);
        if (f == Fill::kData) {
          stop = !DrainLines();
        } else if (f == Fill::kEof) {
          (void)DrainLines();
          eof_ = true;
          stop = true;
        } else if (f == Fill::kStopped) {
          stop = true;
        }
      }
    }
    {
      std::lock_guard lock(want_mu_);
      reader_polling_ = false;
    }
    if (stop) break;
  }
  {
    std::lock_guard rl(read_mu_);
    if (!read_error_.empty())
      HX_LOG_DEBUG(logger_, "TCP reader terminated", {A("error", read_error_)});
  }
  results_.Close();
  readiness_.Close();
  if (!ctx_.stop_requested()) {
    HX_LOG_DEBUG(logger_, "TCP reader exited unexpectedly, stopping manager");
    Stop(false);
  }
}

// Sends `data` completely or fails. `done` is also valid after a failure, which lets Handle tell
// how far the frame got.
hx::Status TCPManager::WriteAll(std::string_view data, Clock::time_point deadline,
                                std::size_t& done) {
  std::intptr_t fd;
  {
    std::lock_guard lock(conn_mu_);
    fd = conn_;
  }
  auto failed = [](int e) {
#ifdef _WIN32
    return hx::Error(hx::kIO, "write: " + SocketErrorText(e));
#else
    return hx::FromErrno(e, "write");
#endif
  };
  done = 0;
  while (done < data.size()) {
#ifdef _WIN32
    // The socket is non-blocking (see CheckConn); Windows raises no signal on a closed peer.
    const int n = ::send(static_cast<SOCKET>(fd), data.data() + done,
                         static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 30)), 0);
#else
    // MSG_DONTWAIT makes a full buffer return at once, so the deadline can be applied below.
    // MSG_NOSIGNAL turns a closed peer into an error code instead of a SIGPIPE that could end the
    // program.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
#endif
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    const int e = SocketErrno();
    if (e == EINTR) continue;
    if (!WouldBlock(e)) return std::unexpected(failed(e));
    // The socket buffer is full: wait for room until the deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The rest is rounded down to whole milliseconds, so less than one left already counts as a
    // timeout.
    if (left.count() <= 0) return hx::Fail(hx::kTimeout, "i/o timeout");
    const int ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
#ifdef _WIN32
    WSAPOLLFD p{static_cast<SOCKET>(fd), POLLWRNORM, 0};
    int rc = ::WSAPoll(&p, 1, ms);
    if (rc < 0) return std::unexpected(failed(SocketErrno()));
#else
    pollfd p{static_cast<int>(fd), POLLOUT, 0};
    int rc = ::poll(&p, 1, ms);
    // An interrupted poll leaves rc at -1, passes both checks and leads to another send.
    if (rc < 0 && errno != EINTR) return std::unexpected(failed(errno));
#endif
    if (rc == 0) return hx::Fail(hx::kTimeout, "i/o timeout");
  }
  return {};
}

// The value is the worker's verdict, true for ok and false for failed; an error means that no
// verdict was obtained.
hx::Result<bool> TCPManager::Handle(const NewMessageReceived& message,
                                    std::chrono::nanoseconds timeout) {
  if (!Admit()) return hx::Fail(kAlreadyClosed, "already closed");
  const log::LazyLogger logger(
      logger_, [&message](const log::Logger& base) { return MessageLogger(base, message); });
  // Must come before the frame is sent, or a fast verdict could arrive unmatched and a stale one
  // could be taken for it.
  Expect(&message);
  // Runs on every return below. Leave comes before WaitReady so that a graceful Stop waits for the
  // verdict but not for "next". The readiness wait gets the full timeout anew: with 10 s, up to 10
  // s may pass for the verdict and another 10 s here.
  struct OnExit {
    TCPManager* m;
    std::chrono::nanoseconds timeout;
    ~OnExit() {
      m->Expect(nullptr);
      m->Leave();
      if (m->WaitReady(timeout)) {
        m->Unlock();
      } else {
        m->Stop(false);
      }
    }
  } on_exit{this, timeout};

  if (!CheckConn()) {
    Stop(false);
    return hx::Fail(kNoConnection, "no connection could be established");
  }
  HX_LOG_DEBUG(logger, "Sending new message for PHP worker processing");
  struct Finished {
    const log::LazyLogger& l;
    ~Finished() { HX_LOG_DEBUG(l, "Finished processing message"); }
  } finished{logger};

  // Header and content leave in one write (the same bytes on the wire as two writes), so that
  // the worker gets the whole frame in one segment.
  const std::string frame = Frame(message);
  // One deadline covers both the sending and the wait for the verdict, so a slow write leaves less
  // time for the reply.
  const auto deadline = Clock::now() + timeout;
  HX_LOG_DEBUG(logger, "Notifying message size to TCP Server",
               {A("payload", std::string_view(frame).substr(0, kHeaderSize))});
  HX_LOG_DEBUG(logger, "Sending message content to TCP Server");
  std::size_t written = 0;
  if (auto s = WriteAll(frame, deadline, written); !s) {
    Stop(false);
    // The header is 21 bytes long: 20 bytes written means the size did not get through, 21 or more
    // that the content was cut off.
    const char* part = written < kHeaderSize ? "failed to notify message size"
                                             : "failed to notify message content";
    return hx::Fail(hx::join({hx::Error(kWriteFailed, "failed to write message to TCP Server"),
                              hx::Error(hx::kIO, part), s.error()}));
  }

  for (;;) {
    Verdict v;
    auto st = ReadFor([&] { return results_.Size() > 0; }, deadline);
    if (st == ChanStatus::kOk) {
      auto got = results_.TryRecv();
      if (got) {
        v = std::move(*got);
      } else {
        st = ChanStatus::kClosed;
      }
    }
    switch (st) {
      case ChanStatus::kTimeout:
        Stop(false);
        return hx::Fail(kHandlingTimeout, "timeout reached for message handling");
      case ChanStatus::kStopped:
      case ChanStatus::kClosed:
        // The first Stop decides this flag, so a forced stop that follows a graceful one still
        // reports kManagerStopped.
        if (graceful_stop_)
          return hx::Fail(kManagerStopped, "TCP Manager stopped while handling message");
        return hx::Fail(kConnectionLost, "TCP Server connection lost while handling message");
      case ChanStatus::kOk:
        break;
    }
    if (!v.id.empty() && v.id != message.Id) {
      logger.Warn("Discarding TCP response with mismatched message id", {A("got", v.id)});
      // Waits on with the same deadline, so mismatched replies cannot prolong the handling.
      continue;
    }
    return v.ok;
  }
}

void TCPManager::Unlock() {
  // Under this lock closed_ cannot change between the check and the put.
  std::lock_guard lock(feeding_);
  if (closed_) return;
  tokens_.TryPut(1);  // a full queue drops the extra token
}

// May be called repeatedly and from several threads. Only the first call sets the graceful flag
// and closes the intake; the steps after that run in each call, so a forced stop can cut short a
// graceful one that is still waiting. A handling must not pass true before its Leave, as it would
// wait for itself.
void TCPManager::Stop(bool graceful) {
  std::call_once(shutdown_, [&] {
    HX_LOG_DEBUG(logger_, "Stopping TCP Manager");
    graceful_stop_ = graceful;
    std::lock_guard lock(feeding_);
    closed_ = true;
    tokens_.Close();
  });
  // The wait comes before the stop request, so messages in progress can still read their verdicts.
  if (graceful) {
    HX_LOG_DEBUG(logger_, "Waiting for TCP Manager pending messages");
    std::unique_lock lock(wg_mu_);
    wg_cv_.wait(lock, [&] { return wg_ == 0; });
  }
  // Requested before the wake-ups are posted, so a thread they rouse finds the stop already set.
  ctx_.request_stop();
  PostWakeup(stop_fd_);
  { std::lock_guard lock(want_mu_); }
  // Taking and releasing want_mu_ first closes a gap: ReadLoop either checks the stop request
  // after it was made, or is already waiting and receives this notification.
  want_cv_.notify_all();
  {
    std::lock_guard lock(conn_mu_);
    if (conn_ >= 0) {
      HX_LOG_DEBUG(logger_, "Closing TCP connection");
      ShutdownSocket(conn_);  // the socket itself is closed with the manager
    }
  }
  cmd_->Kill();
  HX_LOG_DEBUG(logger_, "TCP Manager stopped");
}

}  // namespace hx::orchestrator::consumer
