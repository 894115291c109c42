#include "connector/transfer_common.h"

#include <Poco/Exception.h>
#include <Poco/Net/StreamSocket.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include "platform/util/bounded_read.h"

namespace Harbex::transfer {

std::uint64_t elapsedMicros(const Poco::Stopwatch& watch) {
  const auto micros = watch.elapsed();
  return micros <= 0 ? 1 : static_cast<std::uint64_t>(micros);
}

std::string secondsText(std::uint64_t micros) {
  std::ostringstream out;
  out << static_cast<float>(micros) / 1000000.0f;
  return out.str();
}

std::string readAll(std::istream& in) {
  std::string text;
  if (!Nelvor::Util::readAtMost(in, Nelvor::Util::kMaxReplyBytes, text)) {
    throw Poco::DataFormatException("Reply larger than " +
                                    std::to_string(Nelvor::Util::kMaxReplyBytes) + " bytes");
  }
  return text;
}

void drain(std::istream& in) {
  char block[8192];
  std::size_t total = 0;
  while (total <= Nelvor::Util::kMaxReplyBytes &&
         (in.read(block, sizeof block) || in.gcount() > 0)) {
    total += static_cast<std::size_t>(in.gcount());
  }
}

std::uint64_t sendStreamBytes(std::istream& in, std::ostream& body,
                              Poco::Net::HTTPSession& session, std::uint64_t count) {
  if (!body.flush()) return 0;
  const auto capacity = static_cast<std::size_t>(std::min<std::uint64_t>(kSendBuffer, count));
  std::unique_ptr<char[]> buffer(new char[capacity]);
  std::uint64_t sent = 0;
  while (count != 0) {
    // Fill the buffer block by block, up to the input's end.
    std::size_t held = 0;
    while (held < capacity && count != 0) {
      const auto block = static_cast<std::streamsize>(
          std::min<std::uint64_t>({kCopyBlock, capacity - held, count}));
      in.read(buffer.get() + held, block);
      const auto n = static_cast<std::size_t>(in.gcount());
      held += n;
      count -= n;
      if (!in) break;
    }
    try {
      for (const char* data = buffer.get(); held != 0;) {
        const int n = session.socket().sendBytes(data, static_cast<int>(held));
        if (n <= 0) throw Poco::IOException("connection closed while sending");
        data += n;
        held -= static_cast<std::size_t>(n);
        sent += static_cast<std::uint64_t>(n);
      }
    } catch (const Poco::Exception&) {
      body.setstate(std::ios::badbit);
      break;
    }
    if (!in) break;
  }
  return sent;
}

BodyReader::BodyReader(std::istream& in, Poco::Net::HTTPSession& session, std::uint64_t count)
    : in_(in), session_(session), left_(count) {}

std::size_t BodyReader::read(char* buffer, std::size_t size) {
  if (left_ == 0 || size == 0) return 0;
  std::size_t n = 0;
  // Through the stream first: its first refill empties what the session read ahead with the
  // reply's header, so that all that follows the stream's own buffer is still on the socket.
  const std::streamsize held = first_ ? 0 : in_.rdbuf()->in_avail();
  if (first_ || held > 0) {
    const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(
        {first_ ? kCopyBlock : static_cast<std::uint64_t>(held), size, left_}));
    in_.read(buffer, want);
    n = static_cast<std::size_t>(in_.gcount());
    first_ = false;
    if (in_.bad()) streamFailed_ = true;
    if (n == 0) left_ = 0;  // the input ended
  } else {
    const int got = session_.socket().receiveBytes(
        buffer, static_cast<int>(std::min<std::uint64_t>({kSendBuffer, size, left_})));
    if (got <= 0) {
      left_ = 0;  // the peer closed the connection
      return 0;
    }
    n = static_cast<std::size_t>(got);
  }
  left_ -= n;
  return n;
}

bool hasLengthBody(const Poco::Net::HTTPResponse& response) {
  const int status = response.getStatus();
  return response.hasContentLength() && !response.getChunkedTransferEncoding() && status >= 200 &&
         status != Poco::Net::HTTPResponse::HTTP_NO_CONTENT &&
         status != Poco::Net::HTTPResponse::HTTP_NOT_MODIFIED;
}

BodyStream::Buf::Buf(std::istream& in, Poco::Net::HTTPSession& session, std::uint64_t count)
    : reader_(in, session, count), buffer_(new char[kSendBuffer]) {}

BodyStream::Buf::int_type BodyStream::Buf::underflow() {
  // A failed receive throws out of here; the reading operation of the stream catches it and
  // fails, as it would for the reply's own stream.
  const std::size_t n = reader_.read(buffer_.get(), kSendBuffer);
  if (n == 0) return traits_type::eof();
  setg(buffer_.get(), buffer_.get(), buffer_.get() + n);
  return traits_type::to_int_type(*gptr());
}

BodyStream::BodyStream(std::istream& in, Poco::Net::HTTPSession& session, std::uint64_t count)
    : std::istream(nullptr), buf_(in, session, count) {
  rdbuf(&buf_);
}

std::uint64_t receiveStreamBytes(std::istream& in, Poco::Net::HTTPSession& session,
                                 std::ostream& out, std::uint64_t count, bool& failed) {
  std::uint64_t written = 0;
  auto put = [&](const char* data, std::size_t size) {
    for (std::size_t at = 0; at < size && out;) {
      const std::size_t n = std::min(kCopyBlock, size - at);
      out.write(data + at, static_cast<std::streamsize>(n));
      if (out) written += n;
      at += n;
    }
    return static_cast<bool>(out);
  };
  BodyReader reader(in, session, count);
  std::unique_ptr<char[]> buffer(new char[kSendBuffer]);
  while (out) {
    std::size_t n = 0;
    try {
      n = reader.read(buffer.get(), kSendBuffer);
    } catch (const Poco::Exception&) {
      failed = true;
      break;
    }
    if (reader.streamFailed()) failed = true;
    if (n == 0) break;
    if (!put(buffer.get(), n)) break;
  }
  return written;
}

std::string partHead(const std::string& fileName) {
  std::string name;
  for (char c : fileName) {
    switch (c) {
      case '"':
        name += "%22";
        break;
      case '\r':
        name += "%0D";
        break;
      case '\n':
        name += "%0A";
        break;
      default:
        name += c;
    }
  }
  return std::string("--") + kBoundary + "\r\n" +
         "Content-Disposition: form-data; name=\"filedata\"; filename=\"" + name + "\"\r\n" +
         "Content-Type: application/octet-stream\r\n\r\n";
}

std::string partTail() { return std::string("\r\n--") + kBoundary + "--\r\n"; }

Caught describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Poco::Exception& e) {
    return {Caught::kLibrary, e.displayText(), e.message()};
  } catch (const std::exception& e) {
    return {Caught::kStandard, e.what(), {}};
  } catch (...) {
    return {};
  }
}

}  // namespace Harbex::transfer
