// connector/transfer_common.h: small pieces shared by the transfer members (internal).
#pragma once

#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSession.h>
#include <Poco/Stopwatch.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

namespace Harbex::transfer {

// The multipart boundary of every upload, and the delimiter lines built on it.
inline constexpr char kBoundary[] = "---------------------------248221545120005";

// Elapsed microseconds of a stopwatch, 0 counted as 1.
std::uint64_t elapsedMicros(const Poco::Stopwatch& watch);
// Microseconds as seconds in single precision, in a text stream's default form.
std::string secondsText(std::uint64_t micros);

// Reads the stream to its end in blocks of 8192 bytes, keeping (or dropping) what it reads: a
// reply body, of at most Nelvor::Util::kMaxReplyBytes. readAll throws Poco::DataFormatException
// once a body passes that bound, without reading the rest; drain stops reading there.
std::string readAll(std::istream& in);
void drain(std::istream& in);

// The blocks in which a file is read into a request body, and the most that goes out in one
// send: several blocks, so that the peer is woken once for them all.
inline constexpr std::size_t kCopyBlock = 8192;
inline constexpr std::size_t kSendBuffer = 8 * kCopyBlock;

// Copies up to `count` bytes of `in` into the body of the request that `session` is sending
// through `body`: what the stream holds goes first, then the file, read in blocks of kCopyBlock,
// straight to the session's socket in sends of up to kSendBuffer, past the stream's buffer of
// half a block. Stops at the end of the input; a failed send leaves `body` bad, as a failed
// write into it would. Returns the bytes sent.
std::uint64_t sendStreamBytes(std::istream& in, std::ostream& body,
                              Poco::Net::HTTPSession& session, std::uint64_t count);

// Reads the `count` body bytes of the reply that `session` is reading through `in`, in large
// blocks: the first block through the stream (which takes what the session read ahead with the
// reply's header), what the stream holds then, and the rest straight from the session's socket
// in receives of up to the size asked for, past the stream's buffer of half a block. One reader
// serves one reply on one thread; the stream and the session must outlive it.
class BodyReader {
 public:
  BodyReader(std::istream& in, Poco::Net::HTTPSession& session, std::uint64_t count);

  // Up to `size` bytes into `buffer`: 0 at the end of the body or of the input. A failed receive
  // from the socket throws the network library's exception (Poco::Exception); a failure of the
  // reply's stream shows in streamFailed() (the bytes read before it are returned).
  std::size_t read(char* buffer, std::size_t size);
  bool streamFailed() const { return streamFailed_; }

 private:
  std::istream& in_;
  Poco::Net::HTTPSession& session_;
  std::uint64_t left_;
  bool first_ = true;
  bool streamFailed_ = false;
};

// Whether the reply's body is read with a declared length (no chunks, a body the status allows),
// so that a BodyReader may read it past the reply's stream.
bool hasLengthBody(const Poco::Net::HTTPResponse& response);

// The body of a reply with a declared length as a stream read in blocks of kSendBuffer through a
// BodyReader. A failed receive ends it as a failure inside the reply's own stream would: the
// reader's operation fails (badbit) and the exception stays inside the stream.
class BodyStream : public std::istream {
 public:
  BodyStream(std::istream& in, Poco::Net::HTTPSession& session, std::uint64_t count);

 private:
  class Buf : public std::streambuf {
   public:
    Buf(std::istream& in, Poco::Net::HTTPSession& session, std::uint64_t count);

   protected:
    int_type underflow() override;

   private:
    BodyReader reader_;
    std::unique_ptr<char[]> buffer_;
  };
  Buf buf_;
};

// Copies the `count` body bytes of the reply that `session` is reading through `in` to `out`,
// read by a BodyReader in blocks of up to kSendBuffer and written to `out` in blocks of
// kCopyBlock. Stops at the end of the input, a failed read (`failed` set) or a failed write.
// Returns the bytes written.
std::uint64_t receiveStreamBytes(std::istream& in, Poco::Net::HTTPSession& session,
                                 std::ostream& out, std::uint64_t count, bool& failed);

// The part head and tail of the one file part "filedata"; `"`, CR and LF in the file name are
// written percent-encoded so that the name cannot end the header line.
std::string partHead(const std::string& fileName);
std::string partTail();

// A caught exception: the library's (display text and message), the standard library's (its
// description in `display`) or any other.
struct Caught {
  enum Kind { kLibrary, kStandard, kOther } kind = kOther;
  std::string display;
  std::string message;
};
Caught describe(std::exception_ptr error);

}  // namespace Harbex::transfer
