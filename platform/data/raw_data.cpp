#include "platform/data/raw_data.h"

#include <Poco/Base64Decoder.h>
#include <Poco/Base64Encoder.h>
#include <Poco/File.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/UUID.h>

#include <bit>
#include <cstring>
#include <fstream>
#include <sstream>

#include "pkg/compat/compat.h"
#include "platform/data/exceptions.h"
#include "platform/data/peer_id.h"
#include "platform/util/path.h"

namespace Nelvor::Data {

namespace {
template <typename U>
void storeLE(unsigned char* out, U value) {
  for (std::size_t i = 0; i < sizeof(U); ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}
template <typename U>
U loadLE(const unsigned char* in) {
  U value = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) value |= static_cast<U>(in[i]) << (8 * i);
  return value;
}
template <typename T>
struct Bits {
  using type = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
};
}  // namespace

void RawData::allocate(std::uint64_t length) {
  if (length > kMaxOwnedSize) throw StdBootException("RawData size too large");
  start_ = new unsigned char[length == 0 ? 1 : length]();
  owns_ = true;
  total_ = remaining_ = length;
  cursor_ = start_;
}

RawData::RawData(const std::string& path) {
  std::string native = Util::nativePath(path);
  Poco::File file(native);
  if (!file.exists()) throw StdBootException("Cannot load RawData from file");
  std::uint64_t size = file.getSize();
  std::ifstream in(hx::compat::Utf8Path(native), std::ios::binary);
  if (!in) throw StdBootException("Cannot load RawData from file");
  allocate(size);
  if (size > 0) in.read(reinterpret_cast<char*>(start_), static_cast<std::streamsize>(size));
  if (in.fail()) {
    delete[] start_;
    throw StdBootException("Cannot load RawData from file");
  }
}

RawData::RawData(const unsigned char* data, std::uint64_t length, bool copy) {
  if (copy) {
    allocate(length);
    if (length > 0) std::memcpy(start_, data, length);
  } else {
    owns_ = false;
    start_ = cursor_ = const_cast<unsigned char*>(data);
    total_ = remaining_ = length;
  }
}

RawData::RawData(std::uint64_t length) { allocate(length); }

RawData::RawData(const RawData& other) {
  allocate(other.total_);
  if (total_ > 0) std::memcpy(start_, other.start_, total_);
  remaining_ = other.remaining_;
  cursor_ = start_ + (total_ - remaining_);
}

RawData::~RawData() {
  if (owns_) delete[] start_;
}

RawData& RawData::operator=(const RawData& other) {
  if (this == &other) return *this;
  RawData copy(other);
  if (owns_) delete[] start_;
  owns_ = true;
  total_ = copy.total_;
  remaining_ = copy.remaining_;
  start_ = copy.start_;
  cursor_ = copy.cursor_;
  copy.owns_ = false;  // the bytes now belong to this object
  return *this;
}

bool RawData::reset() {
  cursor_ = start_;
  remaining_ = total_;
  return true;
}

template <typename T>
bool RawData::writeFixed(T value) {
  if (remaining_ < sizeof(T)) return false;
  storeLE(cursor_, std::bit_cast<typename Bits<T>::type>(value));
  cursor_ += sizeof(T);
  remaining_ -= sizeof(T);
  return true;
}

template <typename T>
bool RawData::readFixed(T& value) {
  if (remaining_ < sizeof(T)) return false;
  value = std::bit_cast<T>(loadLE<typename Bits<T>::type>(cursor_));
  cursor_ += sizeof(T);
  remaining_ -= sizeof(T);
  return true;
}

bool RawData::writeData(int value) { return writeFixed(value); }
bool RawData::writeData(unsigned int value) { return writeFixed(value); }
bool RawData::writeData(double value) { return writeFixed(value); }
bool RawData::writeData(std::int64_t value) { return writeFixed(value); }
bool RawData::writeData(std::uint64_t value) { return writeFixed(value); }
bool RawData::readData(int& value) { return readFixed(value); }
bool RawData::readData(unsigned int& value) { return readFixed(value); }
bool RawData::readData(double& value) { return readFixed(value); }
bool RawData::readData(std::int64_t& value) { return readFixed(value); }
bool RawData::readData(std::uint64_t& value) { return readFixed(value); }

bool RawData::writeData(const std::string& text) {
  if (text.size() >= 0xFFFFFFFFull) return false;
  std::uint32_t length = static_cast<std::uint32_t>(text.size()) + 1;
  if (remaining_ < static_cast<std::uint64_t>(length) + 4) return false;
  writeFixed<unsigned int>(length);
  if (!text.empty()) std::memcpy(cursor_, text.data(), text.size());
  cursor_[text.size()] = 0;
  cursor_ += length;
  remaining_ -= length;
  return true;
}

bool RawData::readData(std::string& text) {
  unsigned int length = 0;
  if (!readFixed(length)) return false;
  if (remaining_ < length) return false;
  if (length == 0) return true;
  if (cursor_[length - 1] != 0) return false;
  text.assign(reinterpret_cast<const char*>(cursor_), length - 1);
  cursor_ += length;
  remaining_ -= length;
  return true;
}

bool RawData::writeData(const PeerID& peer) { return writeData(peer.toString()); }

bool RawData::readData(PeerID& peer) {
  std::string text;
  if (!readData(text)) return false;
  peer = PeerID(text);
  return true;
}

bool RawData::writeData(const Poco::UUID& uuid) {
  if (remaining_ < 16) return false;
  uuid.copyTo(reinterpret_cast<char*>(cursor_));
  cursor_ += 16;
  remaining_ -= 16;
  return true;
}

bool RawData::readData(Poco::UUID& uuid) {
  if (remaining_ < 16) return false;
  uuid.copyFrom(reinterpret_cast<const char*>(cursor_));
  cursor_ += 16;
  remaining_ -= 16;
  return true;
}

bool RawData::writeData(const Poco::Net::SocketAddress& address) {
  Poco::Net::AddressFamily::Family family = address.family();
  std::uint64_t size;
  unsigned char marker;
  if (family == Poco::Net::AddressFamily::IPv4) {
    size = 4;
    marker = 0;
  } else if (family == Poco::Net::AddressFamily::IPv6) {
    size = 16;
    marker = 1;
  } else {
    return false;
  }
  if (remaining_ == 0) return false;
  std::uint64_t before = remaining_;
  *cursor_++ = marker;
  --remaining_;
  if (before <= size) return false;
  std::memcpy(cursor_, address.host().addr(), size);
  cursor_ += size;
  remaining_ -= size;
  if (remaining_ < 2) return false;
  Poco::UInt16 port = address.port();
  cursor_[0] = static_cast<unsigned char>(port >> 8);
  cursor_[1] = static_cast<unsigned char>(port & 0xFF);
  cursor_ += 2;
  remaining_ -= 2;
  return true;
}

bool RawData::readData(Poco::Net::SocketAddress& address) {
  if (remaining_ == 0) return false;
  unsigned char marker = *cursor_++;
  --remaining_;
  std::uint64_t size;
  if (marker == 0) {
    size = 4;
  } else if (marker == 1) {
    size = 16;
  } else {
    return false;
  }
  if (remaining_ < size) return false;
  Poco::Net::IPAddress host(cursor_, static_cast<::socklen_t>(size));
  cursor_ += size;
  remaining_ -= size;
  if (remaining_ < 2) return false;
  Poco::UInt16 port = static_cast<Poco::UInt16>((cursor_[0] << 8) | cursor_[1]);
  cursor_ += 2;
  remaining_ -= 2;
  address = Poco::Net::SocketAddress(host, port);
  return true;
}

bool RawData::writeData(unsigned char* data, std::uint64_t length) {
  return writeData(static_cast<const unsigned char*>(data), length);
}

bool RawData::writeData(const unsigned char* data, std::uint64_t length) {
  if (remaining_ < length) return false;
  if (length == 0) return true;
  std::memcpy(cursor_, data, length);
  cursor_ += length;
  remaining_ -= length;
  return true;
}

bool RawData::readData(unsigned char* destination, std::uint64_t length) {
  if (destination == nullptr || length == 0 || remaining_ < length) return false;
  std::memcpy(destination, cursor_, length);
  cursor_ += length;
  remaining_ -= length;
  return true;
}

bool RawData::writeFile(const std::string& path) {
  std::ofstream out(hx::compat::Utf8Path(Util::nativePath(path)),
                    std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(reinterpret_cast<const char*>(start_), static_cast<std::streamsize>(total_));
  out.close();
  return !out.fail();
}

void RawData::encode64(std::string& out, unsigned char* data, std::uint64_t length) {
  std::ostringstream stream;
  {
    Poco::Base64Encoder encoder(stream);
    encoder.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(length));
    encoder.close();
  }
  out = stream.str();
}

void RawData::decode64(const std::string& in, std::string& out) {
  std::istringstream stream(in);
  Poco::Base64Decoder decoder(stream);
  try {
    for (int c = decoder.get(); c != std::char_traits<char>::eof(); c = decoder.get()) {
      out.push_back(static_cast<char>(c));
    }
  } catch (...) {
    // Decoding stops at the first character outside the alphabet; what came before stays.
  }
}

}  // namespace Nelvor::Data
