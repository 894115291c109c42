// pkg/http/server/request_reader.h: reads HTTP/1.x requests from the bytes of one connection as
// they arrive, holding each bound while reading, before anything is buffered past it:
//
//   the request line and each header line    at most `max_line` bytes (414 / 431 past it)
//   header fields                            at most `max_fields` (431)
//   the whole head                           at most `max_head` bytes (431)
//   the body, by length or chunked           at most `max_body` bytes (413; from Resume on)
//
// A request without Content-Length or chunked coding has no body. The framing is held to
// HTTP/1.1's rules: a Transfer-Encoding whose last coding is not chunked is 400, one with a
// coding besides chunked 501 (none other is known here); a folded header line is 400, and so is
// an HTTP/1.1 request without exactly one Host. Anything else the parser refuses is 400. What
// the reader keeps is bounded by these limits plus one read.
//
//   RequestReader reader(limits);
//   auto state = reader.Feed(bytes);   // kNeedMore, kHead, kDone or kFailed
//   if (state == kHead) admit(reader.Head()), state = reader.Resume();  // a body follows
//   if (state == kDone) handle(reader.TakeRequest()), state = reader.Next();
//
// Not thread-safe: one connection, one reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/http/server/message.h"

namespace hx::http {

struct ReaderLimits {
  std::size_t max_line = 8 << 10;
  std::size_t max_fields = 100;
  std::size_t max_head = 64 << 10;
  std::size_t max_body = 1 << 20;
};

class RequestReader {
 public:
  // kHead: the head is complete and a body is to follow; no byte of the body was taken yet.
  enum class State { kNeedMore, kHead, kDone, kFailed };

  explicit RequestReader(ReaderLimits limits);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Takes the next bytes of the connection. After kHead call Resume; after kDone or kFailed,
  // call Next or stop reading.
  State Feed(std::string_view bytes);
  // After kHead: the request as its head says it (no body; remote address unset).
  Request Head() const;
  // After kHead: goes on with the body, with the bytes already received.
  State Resume();
  // After kHead: the body's declared length; nullopt for a chunked one.
  std::optional<std::uint64_t> DeclaredBody() const;
  // Body bytes of the current request taken so far.
  std::size_t BodyBytes() const;
  // After kHead: the bytes received after the head and not yet taken (the body so far, or more).
  std::size_t Buffered() const { return pending_.size(); }
  // "HTTP/1.0" or "HTTP/1.1": the version of the request whose head was read (1.1 before).
  const char* Version() const { return http10_ ? "HTTP/1.0" : "HTTP/1.1"; }
  // True (once) when the head asked for "100 Continue" and its body is still to come.
  bool TakeContinue();
  // After kDone: the request (remote address unset) and whether the connection may carry another.
  Request TakeRequest();
  // After kDone, for a request whose Head was taken: its body alone.
  std::string TakeBody();
  bool KeepAlive() const { return keep_alive_; }
  // After kFailed: the status to answer before closing (400, 413, 414, 431 or 501).
  int FailStatus() const { return fail_status_; }
  // Starts on the next request with the bytes already received after the last one.
  State Next();
  // No byte of the current request has come yet.
  bool Idle() const { return !started_; }

 private:
  struct Parser;
  State Step();
  State ScanHead();
  State Fail(int status);
  State Body();
  int CheckFraming() const;

  ReaderLimits limits_;
  std::unique_ptr<Parser> parser_;
  std::string pending_;         // received, not yet given to the parser
  std::size_t scan_ = 0;        // how far pending_ was scanned for the head's end
  std::size_t line_start_ = 0;  // where the line being scanned starts
  std::size_t head_begin_ = 0;  // after the empty lines before a request line
  std::size_t lines_ = 0;       // lines of the head seen (request line included)
  bool started_ = false;
  bool head_done_ = false;
  bool continue_ = false;
  bool keep_alive_ = false;
  bool http10_ = false;
  int fail_status_ = 0;
  State state_ = State::kNeedMore;
};

}  // namespace hx::http
