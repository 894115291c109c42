// ConfigDb: short URLs and path filters.
#include "platform/misc/config_db.h"
#include "platform/misc/config_db_internal.h"
#include "platform/misc/xml_text.h"
#include "platform/wxsqlite3/database.h"

namespace Nelvor::Misc {

using configdb::logFailure;

namespace {

// Runs one formatted update; false (logged with the operation's name) on failure.
template <typename... Args>
bool runUpdate(wxSQLite3Database& db, const char* operation, const char* format, Args... args) {
  // The arguments go straight to a printf-style formatter, so pass C strings for %q and an int for
  // %d, never a std::string. Callers must hold the mutex and have checked m_db. An update that
  // touches no row still counts as success.
  try {
    wxSQLite3StatementBuffer sql;
    sql.Format(format, args...);
    db.ExecuteUpdate(sql);
    return true;
  } catch (const wxSQLite3Exception& e) {
    logFailure(operation, e);
    return false;
  }
}

// The first row's column of a formatted query; empty when there is none or on failure.
std::string firstText(wxSQLite3Database& db, const char* operation, const char* format,
                      const std::string& value, const char* column) {
  // The format must contain exactly one %q, which receives value. As the callers' queries set no
  // order, it is not defined which of several matching rows comes first.
  try {
    wxSQLite3StatementBuffer sql;
    sql.Format(format, value.c_str());
    wxSQLite3ResultSet rs = db.ExecuteQuery(sql);
    return rs.NextRow() ? rs.GetString(column) : "";
  } catch (const wxSQLite3Exception& e) {
    logFailure(operation, e);
    return "";
  }
}

}  // namespace

// Does not look for an existing entry; a caller that wants one code per long URL can ask
// getShortURL first.
bool ConfigDb::addShortURL(const std::string& longUrl, const std::string& shortCode,
                           const std::string& createDate, const std::string& accessDate) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return false;
  return runUpdate(*m_db, "addShortURL",
                   "insert into SHORTURLS (CREATEDATE, ACCESSDATE, LONGURL, SHORTURL) values "
                   "('%q', '%q', '%q', '%q');",
                   createDate.c_str(), accessDate.c_str(), longUrl.c_str(), shortCode.c_str());
}

// An empty result can mean no entry, a closed database or a failed query; only the last of these
// is logged here.
std::string ConfigDb::getShortURL(const std::string& longUrl) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return "";
  return firstText(*m_db, "getShortURL", "select * from SHORTURLS where LONGURL='%q';", longUrl,
                   "SHORTURL");
}

std::string ConfigDb::getLongURL(const std::string& shortCode) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return "";
  return firstText(*m_db, "getLongURL", "select * from SHORTURLS where SHORTURL='%q';", shortCode,
                   "LONGURL");
}

// An unknown code also gives true, because runUpdate reports only whether the statement ran.
bool ConfigDb::updateAccessTime(const std::string& shortCode, const std::string& date) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return false;
  return runUpdate(*m_db, "updateAccessTime",
                   "UPDATE SHORTURLS SET ACCESSDATE ='%q' where SHORTURL='%q';", date.c_str(),
                   shortCode.c_str());
}

// Removes every row with this long URL, so all short codes stored for it stop resolving.
bool ConfigDb::deleteLongURL(const std::string& longUrl) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return false;
  return runUpdate(*m_db, "deleteLongURL", "delete from SHORTURLS WHERE LONGURL='%q';",
                   longUrl.c_str());
}

bool ConfigDb::deleteShortURL(const std::string& shortCode) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return false;
  return runUpdate(*m_db, "deleteShortURL", "delete from SHORTURLS WHERE SHORTURL ='%q';",
                   shortCode.c_str());
}

std::string ConfigDb::getShortURLListXML() {
  // Shared by the closed and the failed case, so callers get a well-formed empty list either way.
  static const std::string kEmpty = "<urls></urls>";
  std::lock_guard lock(m_mutex);
  if (!m_db) return kEmpty;
  try {
    wxSQLite3ResultSet rs = m_db->ExecuteQuery("select * FROM SHORTURLS;");
    std::string xml = "<urls>";
    while (rs.NextRow()) {
      // The long URL goes through encodeXml because query strings often contain an ampersand,
      // which would break the XML if left bare.
      xml += "<url><created>" + rs.GetString("CREATEDATE") + "</created><accessed>" +
             rs.GetString("ACCESSDATE") + "</accessed><longurl>" +
             encodeXml(rs.GetString("LONGURL")) + "</longurl><shorturl>" +
             rs.GetString("SHORTURL") + "</shorturl></url>";
    }
    // The text is handed back only after the last row. A failure midway drops what was built and
    // returns the empty list, unlike getUsersXML, which keeps the partial one.
    return xml + "</urls>";
  } catch (const wxSQLite3Exception& e) {
    logFailure("getShortURLListXML", e);
    return kEmpty;
  }
}

// Returns the new row's id, which deletePathFilter takes and getPathFilters lists. A closed
// database, an insert without effect and an SQL failure give -1.
int ConfigDb::addPathFilter(const std::string& filter) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return -1;
  try {
    wxSQLite3StatementBuffer sql;
    sql.Format("insert into PATH_FILTERS (FILTER) values ('%q');", filter.c_str());
    if (m_db->ExecuteUpdate(sql) < 1) return -1;
    // Read under the same lock as the insert, so the id belongs to this filter and not to one
    // added by another thread.
    return static_cast<int>(m_db->GetLastRowId());
  } catch (const wxSQLite3Exception& e) {
    logFailure("addPathFilter", e);
    return -1;
  }
}

// Deleting an id that is not there also returns true.
bool ConfigDb::deletePathFilter(int id) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return false;
  return runUpdate(*m_db, "deletePathFilter", "delete from PATH_FILTERS where ID= '%d';", id);
}

bool ConfigDb::getPathFilters(std::vector<std::pair<int, std::string>>& filters) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return false;
  try {
    // The caller's list is kept when the database is closed, but on a failure midway it holds the
    // filters read so far, so check the result before using it.
    filters.clear();
    wxSQLite3ResultSet rs = m_db->ExecuteQuery("select * from PATH_FILTERS");
    while (rs.NextRow()) filters.emplace_back(rs.GetInt("ID"), rs.GetString("FILTER"));
    return true;
  } catch (const wxSQLite3Exception& e) {
    logFailure("getPathFilters", e);
    return false;
  }
}

}  // namespace Nelvor::Misc
