#include "platform/util/error_log.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/DateTimeParser.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Glob.h>
#include <Poco/Logger.h>
#include <Poco/NumberFormatter.h>
#include <Poco/Random.h>

#include <algorithm>
#include <set>
#include <vector>

#include "platform/data/exceptions.h"
#include "platform/util/path.h"

namespace Nelvor::Util {

namespace {
const char* kTimeFormat = "%Y-%m-%d %H:%M:%S";

std::uint32_t drawId() {
  Poco::Random random(256);
  random.seed();
  return random.next();
}

void need(bool ok) {
  if (!ok) throw ErrorLogSerializationFailed();
}

Poco::DateTime parseTime(const std::string& text) {
  int zone = 0;
  try {
    return Poco::DateTimeParser::parse(kTimeFormat, text, zone);
  } catch (const Poco::SyntaxException&) {
    // A damaged time text is a damaged log, not a different kind of failure.
    throw ErrorLogSerializationFailed("Bad ErrorLog Time");
  }
}

// The "Elog.*" files of a folder, in name order.
std::vector<Poco::File> errorLogFiles(const std::string& folder) {
  std::set<std::string> names;
  Poco::Glob::glob(nativePath(joinWindowsPath(folder, "Elog.*")), names);
  std::vector<Poco::File> files;
  for (const auto& name : names) files.emplace_back(name);
  return files;
}
}  // namespace

ErrorLog::ErrorRecord::ErrorRecord(const std::string& source_, const std::string& dataType_,
                                   const unsigned char* bytes, std::uint64_t length,
                                   std::uint32_t code_)
    : source(source_), dataType(dataType_), code(code_) {
  if (bytes != nullptr && length != 0) data = std::make_shared<Data::RawData>(bytes, length, true);
}

ErrorLog::ErrorRecord::ErrorRecord(std::shared_ptr<Data::RawData>& in) {
  need(in->readData(source));
  need(in->readData(dataType));
  unsigned int c = 0;
  need(in->readData(c));
  code = c;
  std::uint64_t length = 0;
  need(in->readData(length));
  if (length != 0) {
    need(length <= in->getRemainingBytes());
    data = std::make_shared<Data::RawData>(length);
    need(in->readData(data->getRawData(), length));
  }
}

ErrorLog::ErrorRecord::~ErrorRecord() = default;

std::uint64_t ErrorLog::ErrorRecord::serializedSize() const {
  return 22 + source.size() + dataType.size() + (data ? data->getTotalBytes() : 0);
}

void ErrorLog::ErrorRecord::toRawData(std::shared_ptr<Data::RawData>& out) const {
  std::uint64_t length = data ? data->getTotalBytes() : 0;
  need(out->writeData(source));
  need(out->writeData(dataType));
  need(out->writeData(static_cast<unsigned int>(code)));
  need(out->writeData(length));
  if (length) need(out->writeData(static_cast<const unsigned char*>(data->getRawData()), length));
}

ErrorLog::ErrorLog() : ErrorLog("", "") {}

ErrorLog::ErrorLog(const std::string& title, const std::string& detail)
    : title_(title), detail_(detail), id_(drawId()) {
  modified_ = created_;
}

ErrorLog::ErrorLog(const unsigned char* bytes, std::uint64_t length) {
  if (bytes == nullptr) throw ErrorLogSerializationFailed("Empty Buffer");
  auto in = std::make_shared<Data::RawData>(bytes, length, false);
  unsigned int word = 0;
  need(in->readData(word));
  if (word != kMagic) throw ErrorLogSerializationFailed("Corrupt Message Data");
  need(in->readData(word));
  if (word != kVersion) throw ErrorLogSerializationFailed("Bad ErrorLog Version");
  need(in->readData(title_));
  need(in->readData(detail_));
  need(in->readData(word));
  id_ = word;
  need(in->readData(word));
  committed_ = word;
  std::string created, modified;
  need(in->readData(created));
  need(in->readData(modified));
  created_ = parseTime(created);
  modified_ = parseTime(modified);
  unsigned int count = 0;
  need(in->readData(count));
  for (unsigned int i = 0; i < count; ++i) records_.push_back(std::make_shared<ErrorRecord>(in));
}

ErrorLog::~ErrorLog() = default;

void ErrorLog::addErrorRecord(const std::string& source, const std::string& dataType,
                              const unsigned char* bytes, std::uint64_t length,
                              std::uint32_t code) {
  records_.push_back(std::make_shared<ErrorRecord>(source, dataType, bytes, length, code));
}

std::uint32_t ErrorLog::serializedSize() const {
  std::uint64_t size = 40 + title_.size() + detail_.size() +
                       Poco::DateTimeFormatter::format(created_, kTimeFormat).size() +
                       Poco::DateTimeFormatter::format(modified_, kTimeFormat).size();
  for (const auto& record : records_) size += record->serializedSize();
  return static_cast<std::uint32_t>(size);
}

void ErrorLog::toRawData(std::shared_ptr<Data::RawData>& out) const {
  std::uint64_t size = serializedSize();
  if (!out) out = std::make_shared<Data::RawData>(size);
  if (out->getTotalBytes() != size) {
    throw ErrorLogSerializationFailed("Invalid Error Log Serialization Buffer");
  }
  need(out->writeData(static_cast<unsigned int>(kMagic)));
  need(out->writeData(static_cast<unsigned int>(kVersion)));
  need(out->writeData(title_));
  need(out->writeData(detail_));
  need(out->writeData(static_cast<unsigned int>(id_)));
  need(out->writeData(static_cast<unsigned int>(committed_)));
  need(out->writeData(Poco::DateTimeFormatter::format(created_, kTimeFormat)));
  need(out->writeData(Poco::DateTimeFormatter::format(modified_, kTimeFormat)));
  need(out->writeData(static_cast<unsigned int>(records_.size())));
  for (const auto& record : records_) record->toRawData(out);
  need(out->getRemainingBytes() == 0);
  out->reset();
}

void ErrorLog::commit(const std::string& folder) {
  committed_ = 1;
  std::string native = nativePath(folder);
  Poco::File(native).createDirectories();
  std::shared_ptr<Data::RawData> bytes;
  toRawData(bytes);
  bytes->writeFile(joinWindowsPath(folder, "Elog." + Poco::NumberFormatter::formatHex(id_, 8)));
  purgeErrorLogs(folder);
}

void ErrorLog::purgeErrorLogs(const std::string& folder) {
  std::vector<Poco::File> files = errorLogFiles(folder);
  if (files.size() <= kKeptFiles) return;
  std::vector<std::pair<Poco::Timestamp, Poco::File>> dated;
  for (auto& file : files) {
    // Another thread or process may remove a log between the listing and this look.
    try {
      dated.emplace_back(file.getLastModified(), file);
    } catch (const Poco::FileNotFoundException&) {
    }
  }
  std::stable_sort(dated.begin(), dated.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i + kKeptFiles < dated.size(); ++i) {
    try {
      if (dated[i].second.exists()) dated[i].second.remove(false);
    } catch (const Poco::Exception& e) {
      Poco::Logger::get("root").error(std::string("Nelvor::Util::ErrorLog::purgeErrorLogs") +
                                      "Exception " + e.displayText());
    }
  }
}

void ErrorLog::cleanErrorLogs(const std::string& folder) {
  try {
    for (auto& file : errorLogFiles(folder)) {
      try {
        if (file.exists()) file.remove(false);
      } catch (const Poco::Exception& e) {
        Poco::Logger::get("root").error(std::string("Nelvor::Util::ErrorLog::cleanErrorLogs") +
                                        "Exception " + e.displayText());
      }
    }
  } catch (...) {
    Poco::Logger::get("root").error(std::string("Nelvor::Util::ErrorLog::cleanErrorLogs") +
                                    " Unhandled Exception..Ignoring");
  }
}

}  // namespace Nelvor::Util
