#include "platform/util/checksums.h"

#include <Poco/Checksum.h>
#include <Poco/DigestEngine.h>
#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/MD5Engine.h>
#include <Poco/SHA1Engine.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "pkg/compat/compat.h"
#include "platform/util/path.h"

namespace Nelvor::Util {

namespace {

constexpr std::int64_t kBlockSize = 3072000;
constexpr std::int64_t kMaxSeekStep = 0x7FFFFFFF;

// Reads the stretch block by block into `update`, yielding the processor after every
// `yieldEvery`-th block. False when the file is missing or cannot be opened or positioned.
bool readStretch(const std::string& path, std::int64_t offset, std::int64_t length,
                 volatile bool* cancel, int yieldEvery,
                 const std::function<void(const char*, std::size_t)>& update) {
  const std::string native = nativePath(path);
  Poco::File file(native);
  if (!file.exists()) return false;
  const std::int64_t start = offset == -1 ? 0 : offset;
  const std::int64_t wanted = length == -1 ? static_cast<std::int64_t>(file.getSize()) : length;
  std::ifstream in(hx::compat::Utf8Path(native), std::ios::binary);
  if (in.fail()) return false;
  if (!largeFileSeekg(&in, start)) return false;
  std::vector<char> buffer(static_cast<std::size_t>(kBlockSize));
  std::int64_t done = 0;
  int blocks = 0;
  while (done != wanted && done < wanted) {
    if (cancel && *cancel) break;
    const std::int64_t size = std::min(wanted - done, kBlockSize);
    in.read(buffer.data(), size);
    if (in.fail()) break;
    update(buffer.data(), static_cast<std::size_t>(size));
    done += size;
    if (++blocks % yieldEvery == 0) std::this_thread::sleep_for(std::chrono::milliseconds(0));
  }
  return true;
}

// Runs one reading, and once more after 1000 ms when the file layer raised an error.
bool withRetry(const std::function<bool()>& attempt, const std::function<void(const char*)>& log) {
  for (int round = 0; round < 2; ++round) {
    try {
      return attempt();
    } catch (const Poco::Exception& e) {
      log(e.displayText().c_str());
    } catch (const std::exception& e) {
      log(e.what());
    }
    if (round == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
  return false;
}

template <class Stream, class Seek>
bool largeSeek(Stream* stream, std::int64_t position, const char* name, Seek seek) {
  try {
    stream->clear();
    seek(*stream, 0, std::ios::beg);
    std::int64_t remaining = position;
    if (remaining < 0) return false;
    while (remaining != 0) {
      const std::int64_t step = std::min(remaining, kMaxSeekStep);
      seek(*stream, step, std::ios::cur);
      remaining -= step;
      if (stream->fail()) return false;
    }
    return true;
  } catch (const Poco::Exception& e) {
    Poco::Logger::get("root").error(std::string(name) + "Exception " + e.displayText());
  } catch (const std::exception& e) {
    Poco::Logger::get("root").error(std::string(name) + "std::exception " + e.what());
  }
  return false;
}

}  // namespace

bool getFileCRC(const std::string& path, std::string& out, std::int64_t offset, std::int64_t length,
                volatile bool* cancel) {
  Poco::Logger& root = Poco::Logger::get("root");
  root.trace("CHECKSUM CALC:[" + path + "][" + std::to_string(offset) + "][" +
             std::to_string(length) + "] START");
  bool result = withRetry(
      [&] {
        Poco::Checksum crc(Poco::Checksum::TYPE_CRC32);
        if (!readStretch(path, offset, length, cancel, 51, [&](const char* data, std::size_t size) {
              crc.update(data, static_cast<unsigned>(size));
            })) {
          return false;
        }
        out = std::to_string(crc.checksum());
        return true;
      },
      [&](const char* error) {
        root.error(std::string("Nelvor::Util::getFileCRC") + "Exception " + error);
      });
  root.trace("CHECKSUM CALC:[" + path + "] END");
  return result;
}

bool getMD5FileChecksum(const std::string& path, std::string& out, std::int64_t offset,
                        std::int64_t length, volatile bool* cancel) {
  return withRetry(
      [&] {
        Poco::MD5Engine md5;
        if (!readStretch(path, offset, length, cancel, 1,
                         [&](const char* data, std::size_t size) { md5.update(data, size); })) {
          return false;
        }
        out = Poco::DigestEngine::digestToHex(md5.digest());
        return true;
      },
      [](const char* error) {
        Poco::Logger::get("root").trace(std::string("Nelvor::Util::getMD5FileChecksum") +
                                        " PocoException " + error);
      });
}

std::string getSHA1Hash(const std::string& text) {
  Poco::SHA1Engine engine;
  engine.update(text);
  return Poco::DigestEngine::digestToHex(engine.digest());
}

namespace detail {

std::string macIDFromIdentity(const std::string& identity) {
  Poco::MD5Engine md5;
  md5.update(identity);
  Poco::DigestEngine::Digest bytes = md5.digest();
  bytes[0] = static_cast<unsigned char>((bytes[0] | 0x02) & 0xFE);
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2],
                bytes[3], bytes[4], bytes[5]);
  return text;
}

}  // namespace detail

std::string getMacID() {
  try {
    Poco::Environment::NodeId id;
    Poco::Environment::nodeId(id);
    if (std::any_of(std::begin(id), std::end(id), [](unsigned char b) { return b != 0; })) {
      return Poco::Environment::nodeId();
    }
  } catch (const Poco::Exception&) {
    // No Ethernet adapter: fall back to the machine's identity below.
  }
  std::string identity;
  for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(hx::compat::Utf8Path(file));
    if (std::getline(in, identity) && !identity.empty()) break;
  }
  if (identity.empty()) identity = Poco::Environment::nodeName();
  return detail::macIDFromIdentity(identity);
}

bool largeFileSeekg(std::istream* stream, std::int64_t position) {
  return largeSeek(
      stream, position, "Nelvor::Util::largeFileSeekg",
      [](std::istream& s, std::int64_t off, std::ios::seekdir dir) { s.seekg(off, dir); });
}

bool largeFileSeekp(std::ostream* stream, std::int64_t position) {
  return largeSeek(
      stream, position, "Nelvor::Util::largeFileSeekp",
      [](std::ostream& s, std::int64_t off, std::ios::seekdir dir) { s.seekp(off, dir); });
}

}  // namespace Nelvor::Util
