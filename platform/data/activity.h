// data/activity.h: one entry of the profile's activity log.
#pragma once

#include <Poco/DateTime.h>

#include <string>

namespace Nelvor::Data {

class Activity {
 public:
  enum Level { LEVEL_NONE = 0, LEVEL_INFO = 2, LEVEL_ERROR = 3 };
  enum Source {
    SOURCE_NONE = 0,
    SOURCE_SYSTEM = 1,
    SOURCE_APPLICATION = 4,
    SOURCE_GROUP = 5,
    SOURCE_UPDATE = 7,
    SOURCE_LOGIN = 8
  };

  // Dated now (UTC) by the default clock, id 0.
  Activity(Level level, Source source, const std::string& message);
  // The date is read from the sortable UTC form "%Y-%m-%d %H:%M:%S".
  Activity(int id, Level level, Source source, const std::string& message, const std::string& date);
  Activity();
  Activity(const Activity&) = default;
  Activity& operator=(const Activity&) = default;

  const Poco::DateTime& getDate() const { return m_date; }
  // The date as "%Y-%m-%d %H:%M:%S" (UTC).
  std::string getDateDB() const;
  int getID() const { return m_id; }
  Level getLevel() const { return m_level; }
  Source getSource() const { return m_source; }
  const std::string& getMessage() const { return m_message; }
  void setID(int id) { m_id = id; }

  // The sortable UTC form of dates stored in the profile database.
  static constexpr const char* kDateFormat = "%Y-%m-%d %H:%M:%S";

 private:
  Poco::DateTime m_date;
  Level m_level = LEVEL_NONE;
  Source m_source = SOURCE_NONE;
  std::string m_message;
  int m_id = 0;
};

}  // namespace Nelvor::Data
