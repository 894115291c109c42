// data/raw_data.h: the library's byte buffer with a cursor.
//
// A RawData is a fixed-size block of bytes; typed writes fill it and typed reads consume it at the
// cursor, every number little-endian whatever the machine. Reads and writes report failure by
// returning false and never throw; what a failed call consumes is stated per call. The buffer
// either owns its bytes (allocated here, freed by the destructor) or refers to bytes the caller
// keeps alive. Not thread-safe: one thread uses a buffer at a time, and copies of a shared handle
// share the cursor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Poco {
class UUID;
namespace Net {
class SocketAddress;
}
}  // namespace Poco

namespace Nelvor::Data {

class PeerID;

class RawData {
 public:
  // The largest owning buffer (its size is kept in 32 bits by the stored forms that carry it).
  static constexpr std::uint64_t kMaxOwnedSize = 0xFFFFFFFFull;

  // Loads a whole file (Windows-form path). Throws StdBootException "Cannot load RawData from file"
  // when the file is missing or cannot be read whole.
  explicit RawData(const std::string& path);
  // copy true: an owning copy of the bytes; false: a view over the caller's bytes.
  RawData(const unsigned char* data, std::uint64_t length, bool copy);
  // An owning buffer of `length` zero bytes. Throws StdBootException above kMaxOwnedSize.
  explicit RawData(std::uint64_t length);
  // A deep copy: the new buffer owns a copy of the bytes and has the same cursor position.
  RawData(const RawData& other);
  ~RawData();

  // Deep copy: the target owns a copy of the other's bytes and takes its cursor position.
  RawData& operator=(const RawData& other);

  unsigned char* getRawData() const { return start_; }
  std::uint64_t getTotalBytes() const { return total_; }
  std::uint64_t getRemainingBytes() const { return remaining_; }
  bool reset();

  bool writeData(int value);
  bool writeData(unsigned int value);
  bool writeData(double value);
  bool writeData(std::int64_t value);
  bool writeData(std::uint64_t value);
  bool writeData(const std::string& text);
  bool writeData(const PeerID& peer);
  bool writeData(const Poco::UUID& uuid);
  bool writeData(const Poco::Net::SocketAddress& address);
  bool writeData(unsigned char* data, std::uint64_t length);
  bool writeData(const unsigned char* data, std::uint64_t length);

  bool readData(int& value);
  bool readData(unsigned int& value);
  bool readData(double& value);
  bool readData(std::int64_t& value);
  bool readData(std::uint64_t& value);
  bool readData(std::string& text);
  bool readData(PeerID& peer);
  bool readData(Poco::UUID& uuid);
  bool readData(Poco::Net::SocketAddress& address);
  bool readData(unsigned char* destination, std::uint64_t length);

  // Writes every byte of the buffer (also those past the cursor) to the file.
  bool writeFile(const std::string& path);

  static void encode64(std::string& out, unsigned char* data, std::uint64_t length);
  static void decode64(const std::string& in, std::string& out);

 private:
  void allocate(std::uint64_t length);
  template <typename T>
  bool writeFixed(T value);
  template <typename T>
  bool readFixed(T& value);

  bool owns_ = false;
  std::uint64_t total_ = 0;
  std::uint64_t remaining_ = 0;
  unsigned char* cursor_ = nullptr;
  unsigned char* start_ = nullptr;
};

}  // namespace Nelvor::Data
