// ConfigDb: the IP allow and deny lists.
#include "platform/data/ip_data.h"
#include "platform/misc/config_db.h"
#include "platform/misc/config_db_internal.h"
#include "platform/wxsqlite3/database.h"

namespace Nelvor::Misc {

using configdb::log;
using configdb::logFailure;

namespace {

// Reads an address of the given family; false for any other text.
bool parseAddress(const std::string& text, Poco::Net::IPAddress::Family family,
                  Poco::Net::IPAddress& out) {
  return Poco::Net::IPAddress::tryParse(text, out) && out.family() == family;
}

}  // namespace

bool ConfigDb::doesIPAuthRecordExist(const Data::IPData& data) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return false;
  try {
    wxSQLite3StatementBuffer sql;
    sql.Format(
        "SELECT * FROM IPAUTHLIST WHERE IPTYPE='%q' AND IPSTART='%q' AND IPEND='%q' AND "
        "ALLOWDENY='%d';",
        data.getIPType().c_str(), data.getIPStart().toString().c_str(), data.getIPEndText().c_str(),
        static_cast<int>(data.getAllowDeny()));
    wxSQLite3ResultSet rs = m_db->ExecuteQuery(sql);
    return rs.NextRow();
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    return false;
  }
}

bool ConfigDb::ipAuthRecordAdd(const Data::IPData& data) {
  std::lock_guard lock(m_mutex);
  // The check locks m_mutex again on this thread, so the mutex must be a recursive one. Holding
  // the outer lock across both steps keeps another thread from adding the same record between
  // check and insert.
  if (!m_db || doesIPAuthRecordExist(data)) return false;
  try {
    wxSQLite3StatementBuffer sql;
    sql.Format(
        "insert into IPAUTHLIST (IPTYPE , IPSTART , IPEND , ALLOWDENY) values ('%q', "
        "'%q', '%q', '%d');",
        data.getIPType().c_str(), data.getIPStart().toString().c_str(), data.getIPEndText().c_str(),
        static_cast<int>(data.getAllowDeny()));
    return m_db->ExecuteUpdate(sql) == 1;
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    return false;
  }
}

// Matches on start, end and list but not on IPTYPE. Deleting a record that is not there gives
// false, unlike guestUserRemove, because the row count is checked.
bool ConfigDb::ipAuthRecordDelete(const Data::IPData& data) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return false;
  try {
    wxSQLite3StatementBuffer sql;
    sql.Format("DELETE FROM IPAUTHLIST WHERE IPSTART='%q' AND IPEND='%q' AND ALLOWDENY='%d';",
               data.getIPStart().toString().c_str(), data.getIPEndText().c_str(),
               static_cast<int>(data.getAllowDeny()));
    return m_db->ExecuteUpdate(sql) == 1;
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    return false;
  }
}

bool ConfigDb::ipAuthRecordCollectionGet(std::vector<Data::IPData>& out,
                                         const unsigned int& allowDeny) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return false;
  try {
    // Cleared only once the database is known to be open, so a closed one leaves the caller's list
    // untouched. If a later row throws, the result is false and the rows read before it stay in
    // the list.
    out.clear();
    wxSQLite3StatementBuffer sql;
    sql.Format("select * from IPAUTHLIST where ALLOWDENY='%d'", static_cast<int>(allowDeny));
    wxSQLite3ResultSet rs = m_db->ExecuteQuery(sql);
    while (rs.NextRow()) {
      const std::string type = rs.GetString("IPTYPE");
      Poco::Net::IPAddress::Family family;
      if (type == "IPV4") {
        family = Poco::Net::IPAddress::IPv4;
      } else if (type == "IPV6") {
        family = Poco::Net::IPAddress::IPv6;
      } else {
        log().error("Unknown IP Type from IPAuthRecord Get");
        // A row of unknown type is logged and skipped; the call can still return true.
        continue;
      }
      // Declared inside the loop so that nothing carries over from the previous row. When IPEND is
      // empty, end keeps its default-constructed value.
      Poco::Net::IPAddress start;
      Poco::Net::IPAddress end;
      const std::string startText = rs.GetString("IPSTART");
      const std::string endText = rs.GetString("IPEND");
      // An empty IPEND is valid and is not parsed, while an empty or malformed IPSTART drops the
      // row.
      if (!parseAddress(startText, family, start) ||
          (!endText.empty() && !parseAddress(endText, family, end))) {
        // One damaged row must not cost the whole list (a deny list would open up entirely).
        log().error("Unparsable IP address from IPAuthRecord Get, skipping row " +
                    rs.GetAsString("ID"));
        continue;
      }
      out.emplace_back(type, start, end, static_cast<unsigned int>(rs.GetInt("ALLOWDENY")));
    }
    return true;
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    return false;
  }
}

}  // namespace Nelvor::Misc
