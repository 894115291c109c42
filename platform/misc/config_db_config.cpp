// ConfigDb: the CONFIG table and the activity log.
#include <Poco/DateTime.h>
#include <Poco/Timespan.h>

#include "platform/data/activity.h"
#include "platform/misc/config_db.h"
#include "platform/misc/config_db_internal.h"
#include "platform/misc/xml_text.h"
#include "platform/util/clock.h"
#include "platform/util/readable_text.h"
#include "platform/wxsqlite3/database.h"

namespace Nelvor::Misc {

using configdb::log;
using configdb::logFailure;

// Stores settings as text in the CONFIG table, addressed by a KEY and NAME pair, and keeps the
// ACTIVITY log, which callers can read as objects or as paged XML. A call takes m_mutex, tests
// m_db, builds its SQL and runs it; a database exception is logged and becomes a fallback return
// value. The mutex has to be recursive, because setConfigValue calls doesConfigExist while already
// holding it. The two XML queries only build a filter and leave locking and output to activityXML.
// Text goes into SQL through %q, which doubles single quotes, so a value such as O'Brien stays
// inside its literal.
bool ConfigDb::doesConfigExist(const std::string& key, const std::string& name) {
  std::lock_guard lock(m_mutex);
  if (!m_db) {
    log().error("doesConfigExist called when DB is invalid!");
    return false;
  }
  try {
    wxSQLite3StatementBuffer sql;
    sql.Format("select * from CONFIG where KEY='%q' and NAME='%q';", key.c_str(), name.c_str());
    wxSQLite3ResultSet rs = m_db->ExecuteQuery(sql);
    return rs.NextRow();
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    return false;
  }
}

// The default comes back for a missing row, for an absent database and for a failed query, so a
// caller cannot tell these apart. A row that exists but holds an empty VALUE yields that empty
// text, not the default.
std::string ConfigDb::getConfigValue(const std::string& key, const std::string& name,
                                     const std::string& defaultValue) {
  std::lock_guard lock(m_mutex);
  if (!m_db) {
    log().error("getConfigValue called when DB is invalid!");
    return defaultValue;
  }
  try {
    wxSQLite3StatementBuffer sql;
    sql.Format("select * from CONFIG where KEY='%q' and NAME='%q';", key.c_str(), name.c_str());
    wxSQLite3ResultSet rs = m_db->ExecuteQuery(sql);
    if (rs.NextRow()) return rs.GetString("VALUE");
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
  }
  return defaultValue;
}

void ConfigDb::setConfigValue(const std::string& key, const std::string& name,
                              const std::string& value) {
  std::lock_guard lock(m_mutex);
  if (!m_db) {
    log().error("Setting Config Value when DB is invalid!");
    return;
  }
  try {
    wxSQLite3StatementBuffer sql;
    // The lock is held across the existence test and the write, so no other thread using this
    // object can insert the same pair in between.
    if (doesConfigExist(key, name)) {
      sql.Format("update CONFIG set VALUE='%q' where KEY='%q' and NAME='%q';", value.c_str(),
                 key.c_str(), name.c_str());
    } else {
      sql.Format("insert into CONFIG (KEY, NAME, VALUE) values ('%q', '%q', '%q');", key.c_str(),
                 name.c_str(), value.c_str());
    }
    m_db->ExecuteUpdate(sql);
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
  }
}

// Returns false without logging when the table does not exist. On success the activity object is
// changed too: it receives the row ID that SQLite assigned.
bool ConfigDb::activityAdd(const std::shared_ptr<Data::Activity>& activity) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return false;
  try {
    if (!m_db->TableExists("ACTIVITY")) return false;
    wxSQLite3StatementBuffer sql;
    sql.Format("insert into ACTIVITY (DATE, LEVEL, SOURCE, MESSAGE) values ('%q', %d, %d, '%q');",
               activity->getDateDB().c_str(), static_cast<int>(activity->getLevel()),
               static_cast<int>(activity->getSource()), activity->getMessage().c_str());
    const int rows = m_db->ExecuteUpdate(sql);
    // Has to run before another insert on this connection, since the last row ID belongs to the
    // connection and not to the statement.
    activity->setID(static_cast<int>(m_db->GetLastRowId()));
    return rows == 1;
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    return false;
  }
}

// Appends to the vector without clearing it. If reading fails part-way the result is false, but
// the entries already appended remain.
bool ConfigDb::activityCollectionGet(std::vector<std::shared_ptr<Data::Activity>>& activities) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return false;
  try {
    wxSQLite3ResultSet rs = m_db->ExecuteQuery("select * from ACTIVITY;");
    while (rs.NextRow()) {
      activities.push_back(std::make_shared<Data::Activity>(
          rs.GetInt("ITEMID"), static_cast<Data::Activity::Level>(rs.GetInt("LEVEL")),
          static_cast<Data::Activity::Source>(rs.GetInt("SOURCE")), rs.GetString("MESSAGE"),
          rs.GetString("DATE")));
    }
    return true;
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    return false;
  }
}

// A source of -1 means no filter; 2 gives " WHERE SOURCE=2". Entries of any age are listed.
std::string ConfigDb::activityCollectionGetXML(int source, int start, int limit) {
  const std::string filter = source == -1 ? "" : " WHERE SOURCE=" + std::to_string(source);
  return activityXML(filter, start, limit, false);
}

// Matches one level exactly, not that level and above; -1 means no filter. Unlike the listing by
// source, it passes true and so drops old entries.
std::string ConfigDb::activityCollectionGetXMLByLevel(int level, int start, int limit) {
  const std::string filter = level == -1 ? "" : " WHERE LEVEL=" + std::to_string(level);
  return activityXML(filter, start, limit, true);
}

std::string ConfigDb::activityXML(const std::string& filter, int start, int limit,
                                  bool lastWeekOnly) {
  static const std::string kEmpty = "<activities></activities>";
  std::lock_guard lock(m_mutex);
  if (!m_db) return kEmpty;
  try {
    wxSQLite3StatementBuffer sql;
    // The filter holds only keywords and a number, so %q leaves it unchanged. The count ignores
    // paging and the age cut, so total can exceed the number of entries returned.
    sql.Format("select COUNT(*) FROM ACTIVITY %q;", filter.c_str());
    const int total = m_db->ExecuteScalar(sql);
    // SQLite reads "LIMIT a, b" as skip a rows, then return up to b. Start 20 with limit 10 gives
    // rows 21 to 30; a limit below 1 becomes -1, which SQLite takes as unlimited.
    const std::string paging =
        "LIMIT " + std::to_string(start) + ", " + std::to_string(limit < 1 ? -1 : limit);
    sql.Format("select * FROM ACTIVITY %q ORDER BY DATE DESC %q;", filter.c_str(), paging.c_str());
    wxSQLite3ResultSet rs = m_db->ExecuteQuery(sql);
    const Poco::DateTime now(Util::defaultClock()->now());
    std::string xml = "<activities><meta> <total>" + std::to_string(total) + "</total></meta>";
    while (rs.NextRow()) {
      const Data::Activity activity(rs.GetInt("ITEMID"),
                                    static_cast<Data::Activity::Level>(rs.GetInt("LEVEL")),
                                    static_cast<Data::Activity::Source>(rs.GetInt("SOURCE")),
                                    rs.GetString("MESSAGE"), rs.GetString("DATE"));
      const Poco::Timespan age = now - activity.getDate();
      // Stopping here relies on the newest-first order: what follows is older still. days() counts
      // whole days, so an entry aged 7 days 23 hours is kept and one aged 8 days ends the list.
      if (lastWeekOnly && age.days() > 7) break;
      xml += "<activity><elapsed>" + Util::readableTimeSpan(age) + "</elapsed><source>" +
             std::to_string(activity.getSource()) + "</source><level>" +
             std::to_string(activity.getLevel()) + "</level><id>" +
             std::to_string(activity.getID()) + "</id><message>" +
             encodeXml(activity.getMessage()) + "</message></activity>";
    }
    return xml + "</activities>";
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    return kEmpty;
  }
}

// True means the statement ran, not that a row was removed; an unknown ID also gives true.
bool ConfigDb::activityDelete(int itemId) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return false;
  try {
    wxSQLite3StatementBuffer sql;
    sql.Format("delete from ACTIVITY where ITEMID=%d;", itemId);
    m_db->ExecuteUpdate(sql);
    return true;
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    return false;
  }
}

bool ConfigDb::activityDeleteAll() {
  std::lock_guard lock(m_mutex);
  if (!m_db) return false;
  try {
    m_db->ExecuteUpdate("delete from ACTIVITY;");
    return true;
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    return false;
  }
}

}  // namespace Nelvor::Misc
