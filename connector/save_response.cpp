// Saving reply bodies to files and the small helpers the transfer members share.
#include <Poco/DateTime.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <sstream>

#include "connector/bandwidth_limiter.h"
#include "connector/hx_connector.h"
#include "connector/transfer_common.h"
#include "connector/uri_encoding.h"
#include "pkg/compat/compat.h"

namespace Harbex {

namespace {

constexpr std::int64_t kSeekStep = 2147483647;  // 2^31 - 1

template <typename Stream, typename Seek>
bool seekLarge(Stream& stream, std::int64_t offset, Seek seek, const char* logName) {
  try {
    stream.clear();
    seek(stream, 0, std::ios::beg);
    for (std::int64_t remaining = offset; remaining != 0;) {
      const std::int64_t step = std::min(remaining, kSeekStep);
      seek(stream, static_cast<std::streamoff>(step), std::ios::cur);
      if (stream.fail() || stream.bad()) return false;
      remaining -= step;
    }
    return true;
  } catch (const Poco::Exception& e) {
    Poco::Logger::get("root").error(std::string(logName) + "Exception " + e.displayText());
  } catch (...) {
    Poco::Logger::get("root").error(std::string(logName) + "std::exception ");
  }
  return false;
}

}  // namespace

bool HXConnector::largeFileSeekg(std::ifstream& in, std::int64_t offset) {
  return seekLarge(
      in, offset,
      [](std::ifstream& s, std::streamoff off, std::ios::seekdir dir) { s.seekg(off, dir); },
      "Harbex::HXConnectorlargeFileSeekg");
}

bool HXConnector::largeFileSeekgOut(std::ofstream& out, std::int64_t offset) {
  return seekLarge(
      out, offset,
      [](std::ofstream& s, std::streamoff off, std::ios::seekdir dir) { s.seekp(off, dir); },
      "Harbex::HXConnectorlargeFileSeekgOut");
}

std::uint64_t HXConnector::copyStreamBytes(std::istream& in, std::ostream& out,
                                           std::uint64_t count) {
  char buffer[8192];
  std::uint64_t written = 0;
  while (count != 0) {
    const auto block = static_cast<std::streamsize>(std::min<std::uint64_t>(sizeof buffer, count));
    in.read(buffer, block);
    const std::streamsize n = in.gcount();
    if (n > 0) {
      out.write(buffer, n);
      if (!out) break;
      written += static_cast<std::uint64_t>(n);
      count -= static_cast<std::uint64_t>(n);
    }
    if (!in || !out) break;
  }
  return written;
}

std::string HXConnector::removeCRLF(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      continue;
    }
    result += text[i];
  }
  return result;
}

void HXConnector::splitPath(const std::string& path, std::string& last, std::string& folder,
                            char separator) {
  if (path.empty()) return;
  std::size_t start = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '/' || path[i] == '\\') {
      folder += path.substr(start, i - start);
      folder += separator;
      start = i + 1;
    }
  }
  last = path.substr(start);
}

std::string HXConnector::formatUtcTimeForUrl(std::int64_t utcTime) {
  const Poco::DateTime time(Poco::Timestamp::fromUtcTime(utcTime));
  return uriEncode(Poco::DateTimeFormatter::format(time, "%Y-%m-%d %H:%M:%S"));
}

std::string HXConnector::formatTransferSpeed(std::uint64_t bytes, std::uint64_t micros) const {
  const float seconds = static_cast<float>(micros) / 1000000.0f;
  float value = static_cast<float>(bytes);
  const char* unit = " Bytes/s";
  if (bytes >= 1073741824ULL) {
    value = static_cast<float>(bytes) / 1073741824.0f;
    unit = " GB/s";
  } else if (bytes >= 1048576ULL) {
    value = static_cast<float>(bytes) / 1048576.0f;
    unit = " MB/s";
  } else if (bytes >= 1024ULL) {
    value = static_cast<float>(bytes) / 1024.0f;
    unit = " KB/s";
  }
  std::ostringstream out;
  out << value / seconds << unit;
  return out.str();
}

bool HXConnector::saveResponseToFile(std::istream& in, const std::string& path,
                                     std::int64_t startOffset, std::int64_t contentLength,
                                     std::string& message, Poco::Event* cancel,
                                     Poco::Net::HTTPSession* session) {
  Poco::Logger& log = logger();
  const std::string logName = "Harbex::HXConnector::saveResponseToFile";
  if (contentLength < -1) {
    // No reply has such a length: refused before the file is touched.
    log.error(logName + ": Invalid content length " + std::to_string(contentLength) +
              " for file:  " + path);
    message = "Failed: Invalid content length of the download";
    return false;
  }
  std::ofstream out;
  if (startOffset == -1) {
    out.open(hx::compat::Utf8Path(path), std::ios::binary | std::ios::out | std::ios::trunc);
  } else {
    // Keep what is there: open for update, creating the file first when it is missing.
    out.open(hx::compat::Utf8Path(path), std::ios::binary | std::ios::in | std::ios::out);
    if (!out.is_open()) out.open(hx::compat::Utf8Path(path), std::ios::binary | std::ios::out);
    if (out.is_open()) largeFileSeekgOut(out, startOffset);
  }
  if (!out.is_open() || !out.good()) {
    log.error(logName + ": Unable to create file for writing:  " + path);
    message = "Failed: Unable to create local file for writing";
    return false;
  }

  const std::int64_t limit = BandwidthLimiter::instance().getMaxBWLimitForDownload();
  std::uint64_t written = 0;
  bool readFailed = false;
  if (session != nullptr && contentLength != -1 && limit == -1) {
    written = transfer::receiveStreamBytes(in, *session, out,
                                           static_cast<std::uint64_t>(contentLength), readFailed);
  } else if (contentLength == -1 || limit == -1) {
    char block[8192];
    while (out) {
      in.read(block, sizeof block);
      const std::streamsize n = in.gcount();
      if (n > 0) {
        out.write(block, n);
        if (out) written += static_cast<std::uint64_t>(n);
      }
      if (!in) break;
    }
    readFailed = in.bad();
  } else {
    std::int64_t remaining = contentLength;
    for (;;) {
      if (cancel != nullptr && cancel->tryWait(0)) {
        log.error(logName + " : download canceled by user request...");
        message = "Canceled by user";
        return false;  // what was written stays, for a later resume
      }
      if (remaining == 0) break;
      try {
        const std::int64_t granted = BandwidthLimiter::instance().reserveBW_download(remaining, -1);
        if (granted <= 0) continue;
        // Remaining falls by what was copied; a short copy means the input ended or failed.
        const auto copied = copyStreamBytes(in, out, static_cast<std::uint64_t>(granted));
        written += copied;
        remaining -= static_cast<std::int64_t>(copied);
        if (copied < static_cast<std::uint64_t>(granted)) break;
      } catch (const Poco::Exception& e) {
        log.error(logName + ": Exception occured during download of file :  " + path +
                  "Exception Details - " + e.displayText());
        readFailed = true;
        break;
      }
    }
    readFailed = readFailed || in.bad();
  }
  const bool writeFailed = !out;
  out.close();

  if (writeFailed || out.fail()) {
    log.error(logName + ": Unable to write to file:  " + path);
    message = "Failed: Unable to write local file";
    return false;
  }
  if (readFailed) {
    log.error(logName + ": Reading the reply failed for file:  " + path);
    message = "Failed: Reading the download failed";
    return false;
  }
  if (contentLength != -1 && written < static_cast<std::uint64_t>(contentLength)) {
    log.error(logName + ": Download of file ended early:  " + path + " (" +
              std::to_string(written) + " of " + std::to_string(contentLength) + " bytes)");
    message = "Failed: Download ended before its content length";
    return false;
  }
  if (contentLength == -1 && limit != -1) {
    log.information(logName + ": Bandwidth limits not used for download of file :  " + path);
    message = "Bandwidth limits not used, since content length not present in HTTP response header";
  }
  return true;
}

}  // namespace Harbex
