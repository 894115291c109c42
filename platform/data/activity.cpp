/*
 * Builds log entries dated by the default clock or from stored text, and writes the date back in
 * that same text form.
 */
#include "platform/data/activity.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/DateTimeParser.h>

#include "platform/util/clock.h"

namespace Nelvor::Data {

Activity::Activity(Level level, Source source, const std::string& message)
    : m_date(Util::defaultClock()->now()), m_level(level), m_source(source), m_message(message) {}

Activity::Activity(int id, Level level, Source source, const std::string& message,
                   const std::string& date)
    : m_level(level), m_source(source), m_message(message), m_id(id) {
  // The parser insists on returning a zone offset; it is dropped here, as the format has no zone
  // field.
  int tzd = 0;
  Poco::DateTimeParser::parse(kDateFormat, date, m_date, tzd);
}

Activity::Activity() = default;

std::string Activity::getDateDB() const {
  return Poco::DateTimeFormatter::format(m_date, kDateFormat);
}

}  // namespace Nelvor::Data
