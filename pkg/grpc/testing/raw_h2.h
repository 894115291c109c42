// pkg/grpc/testing/raw_h2.h: a raw HTTP/2 client for tests that play a stranger to a gRPC
// server: the client preface, frames written by hand, HPACK literals, and a loop that sends a
// header block without end until the server closes the connection.
//
// POSIX sockets or Winsock (started by the gRPC library the test runs); header-only. Not
// thread-safe (one connection per object).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

namespace hx::grpc_testing {

#ifdef _WIN32
using NativeSocket = SOCKET;
inline constexpr NativeSocket kNoSocket = INVALID_SOCKET;
inline void CloseSocket(NativeSocket s) { ::closesocket(s); }
inline int PollOne(pollfd* p, int ms) { return ::WSAPoll(p, 1, ms); }
inline bool Interrupted() { return false; }
inline constexpr int kNoSignal = 0;
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
inline void CloseSocket(NativeSocket s) { ::close(s); }
inline int PollOne(pollfd* p, int ms) { return ::poll(p, 1, ms); }
inline bool Interrupted() { return errno == EINTR; }
inline constexpr int kNoSignal = MSG_NOSIGNAL;
#endif

inline constexpr std::uint8_t kHeaders = 0x1;
inline constexpr std::uint8_t kSettings = 0x4;
inline constexpr std::uint8_t kContinuation = 0x9;
inline constexpr std::uint8_t kEndHeaders = 0x4;

// One frame: 24-bit length, type, flags, 31-bit stream id, payload.
inline std::string Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                         const std::string& payload) {
  std::string f;
  const auto n = static_cast<std::uint32_t>(payload.size());
  f += static_cast<char>((n >> 16) & 0xff);
  f += static_cast<char>((n >> 8) & 0xff);
  f += static_cast<char>(n & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>((stream >> shift) & 0xff);
  return f + payload;
}

// An HPACK integer with a 7-bit prefix (string lengths; no Huffman flag).
inline std::string HpackLength(std::uint64_t v) {
  std::string out;
  if (v < 127) return out += static_cast<char>(v), out;
  out += static_cast<char>(127);
  v -= 127;
  while (v >= 128) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  return out += static_cast<char>(v), out;
}

// A literal header field without indexing, with a new name.
inline std::string Literal(const std::string& name, const std::string& value) {
  return std::string(1, '\0') + HpackLength(name.size()) + name + HpackLength(value.size()) + value;
}

// The start of a literal whose value is `value_size` bytes long, of which none is written yet.
inline std::string LiteralStart(const std::string& name, std::uint64_t value_size) {
  return std::string(1, '\0') + HpackLength(name.size()) + name + HpackLength(value_size);
}

class RawH2Connection {
 public:
  // Connects to 127.0.0.1:port, from `source` (an address of the loopback net) when given.
  explicit RawH2Connection(int port, const char* source = nullptr) {
#ifdef _WIN32
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
#else
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
    if (fd_ == kNoSocket) return;
    if (source != nullptr) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        Close();
        return;
      }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      Close();
      return;
    }
    // A server that neither reads nor closes fails the send, not the test run.
#ifdef _WIN32
    DWORD t = 10000;
#else
    timeval t{10, 0};
#endif
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&t), sizeof t);
  }
  ~RawH2Connection() { Close(); }
  RawH2Connection(const RawH2Connection&) = delete;
  RawH2Connection& operator=(const RawH2Connection&) = delete;

  bool Connected() const { return fd_ != kNoSocket; }
  void Close() {
    if (fd_ != kNoSocket) CloseSocket(fd_);
    fd_ = kNoSocket;
  }

  // False once the server has closed or reset the connection (or a send timed out).
  bool Send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const int n = ::send(fd_, bytes.data() + done, static_cast<int>(bytes.size() - done),
                           kNoSignal);
      if (n < 0 && Interrupted()) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The client preface and an empty SETTINGS frame.
  bool Preface() {
    return Send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + Frame(kSettings, 0, 0, ""));
  }

  // Sends HEADERS (stream 1, no END_HEADERS) with `first`, then CONTINUATION frames without
  // END_HEADERS, each made by `next()`, until the server ends the connection, `limit` bytes are
  // sent or `time` has passed. Returns the bytes sent.
  template <class Next>
  std::uint64_t SendEndlessHeaderBlock(const std::string& first, Next next, std::uint64_t limit,
                                       std::chrono::seconds time = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + time;
    std::uint64_t sent = 0;
    std::string frame = Frame(kHeaders, 0, 1, first);
    while (sent < limit && std::chrono::steady_clock::now() < end && Send(frame)) {
      sent += frame.size();
      frame = Frame(kContinuation, 0, 1, next());
    }
    return sent;
  }

  // True when the server closes the connection (end of stream or reset) within `limit`; what
  // it sends before (settings, GOAWAY) is read and dropped.
  bool ClosedByPeerWithin(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      const int r = PollOne(&p, static_cast<int>(left.count()));
      if (r < 0 && Interrupted()) continue;
      if (r <= 0) return false;
      const int n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && !Interrupted())) return true;
    }
  }

 private:
  NativeSocket fd_ = kNoSocket;
};

}  // namespace hx::grpc_testing
