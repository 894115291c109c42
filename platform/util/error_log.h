// util/error_log.h: in-memory reports of one failure, their binary form, and the error-log folder.
//
// An ErrorLog holds a title, a detail text, a random id, two UTC time stamps and records that may
// carry a copy of the bytes involved (as a rule a message's wire form). Its binary form has a
// writer and a reader that agree. ErrorUtil commits logs into the folder named by the setting
// "ErrorLogRoot" while "EnableErrorLog" is true; the folder keeps the 20 newest "Elog.*" files.
// A log belongs to the thread that builds it; ErrorUtil's functions may run on any thread.
#pragma once

#include <Poco/DateTime.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "platform/data/raw_data.h"

namespace Nelvor::Data {
class Message;
}

namespace Nelvor::Util {

class ErrorLog {
 public:
  static constexpr std::uint32_t kMagic = 0xFFDCFFDC;
  static constexpr std::uint32_t kVersion = 1;
  static constexpr std::uint32_t kMessageCode = 0xFF00FF02;
  static constexpr std::size_t kKeptFiles = 20;

  class ErrorRecord {
   public:
    ErrorRecord(const std::string& source, const std::string& dataType, const unsigned char* bytes,
                std::uint64_t length, std::uint32_t code);
    // Reads one record at the buffer's cursor; throws ErrorLogSerializationFailed.
    explicit ErrorRecord(std::shared_ptr<Data::RawData>& in);
    ~ErrorRecord();
    void toRawData(std::shared_ptr<Data::RawData>& out) const;
    std::uint64_t serializedSize() const;

    std::string source;
    std::string dataType;
    std::uint32_t code = 0;
    std::shared_ptr<Data::RawData> data;
  };

  ErrorLog();
  ErrorLog(const std::string& title, const std::string& detail);
  // Reads the binary form; throws ErrorLogSerializationFailed.
  ErrorLog(const unsigned char* bytes, std::uint64_t length);
  ErrorLog(const ErrorLog&) = default;
  ErrorLog& operator=(const ErrorLog&) = default;
  ~ErrorLog();

  void addErrorRecord(const std::string& source, const std::string& dataType,
                      const unsigned char* bytes, std::uint64_t length, std::uint32_t code);
  std::uint32_t serializedSize() const;
  // Writes the binary form (making an exact-size buffer when `out` is null); cursor reset after.
  void toRawData(std::shared_ptr<Data::RawData>& out) const;
  // Stores the log as "Elog.<id>" in the folder, prunes it to the newest files, marks it.
  void commit(const std::string& folder);

  const std::string& getTitle() const { return title_; }
  const std::string& getDetail() const { return detail_; }
  void setDetail(const std::string& detail) { detail_ = detail; }
  std::uint32_t getId() const { return id_; }
  bool isCommitted() const { return committed_ != 0; }
  Poco::DateTime getCreatedTime() const { return created_; }
  Poco::DateTime getModifiedTime() const { return modified_; }
  const std::list<std::shared_ptr<ErrorRecord>>& records() const { return records_; }

  static void cleanErrorLogs(const std::string& folder);
  void purgeErrorLogs(const std::string& folder);

 private:
  std::string title_;
  std::string detail_;
  std::uint32_t id_ = 0;
  std::uint32_t committed_ = 0;
  Poco::DateTime created_;
  Poco::DateTime modified_;
  std::list<std::shared_ptr<ErrorRecord>> records_;
};

// The entry points the library calls. Each reads "EnableErrorLog" and "ErrorLogRoot" anew and
// does nothing while error logs are disabled (or the settings are not loaded).
class ErrorUtil {
 public:
  // Deletes the "Elog.*" files of the error-log folder.
  static void cleanErrorLogs();
  // Writes the log into the folder ("Elog." and its id in eight hexadecimal digits) and keeps
  // the 20 newest files there.
  static void commitLog(ErrorLog& log);
  static void commitLog(std::shared_ptr<ErrorLog> log);
  // Adds the message's wire form as a record of `source` and commits the log. The stored copy
  // has every field whose name holds "password", "passphrase", "secret", "token" or "key" (any
  // letter case) masked; the message itself is left as it is.
  static void commitLogWithMessage(std::shared_ptr<ErrorLog>& log, const std::string& source,
                                   std::shared_ptr<Data::Message>& message);
};

}  // namespace Nelvor::Util
