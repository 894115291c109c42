#include "platform/data/records.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeParser.h>
#include <Poco/UUIDGenerator.h>

namespace Nelvor::Data {

namespace {
Poco::UUID newId() {
  try {
    return Poco::UUIDGenerator::defaultGenerator().create();
  } catch (...) {
    return Poco::UUIDGenerator::defaultGenerator().createRandom();
  }
}
}  // namespace

Mail::Mail() = default;

Mail::Mail(const PeerID& from, const PeerID& to, const std::string& message,
           const std::string& createDate, const std::string& status)
    : Mail(newId(), from, to, message, createDate, status) {}

Mail::Mail(const Poco::UUID& id, const PeerID& from, const PeerID& to, const std::string& message,
           const std::string& createDate, const std::string& status)
    : id_(id), from_(from), to_(to), message_(message), createDate_(createDate), status_(status) {}

Poco::DateTime Mail::getDateTime() const {
  int zone = 0;
  return Poco::DateTimeParser::parse(Poco::DateTimeFormat::SORTABLE_FORMAT, createDate_, zone);
}

}  // namespace Nelvor::Data
