#include "platform/misc/config_db.h"

#include <array>

#include "platform/misc/config_db_internal.h"
#include "platform/wxsqlite3/database.h"

namespace Nelvor::Misc {

using configdb::log;
using configdb::logFailure;

namespace {

struct TableDefinition {
  const char* name;
  const char* create;
};

// The tables of profile.db in creation order.
constexpr std::array<TableDefinition, 19> kTables = {{
    {"PEER",
     "CREATE TABLE PEER (PEERID TEXT PRIMARY KEY, EMAILID TEXT, IMAGE BLOB, LASTONLINE TEXT, "
     "NAME TEXT, LOCATION TEXT, GMTOFFSET INTEGER);"},
    {"GROUPTABLE",
     "CREATE TABLE GROUPTABLE (GROUPID TEXT PRIMARY KEY, GROUPNAME TEXT NOT NULL, "
     "DESCRIPTION TEXT, IMAGE BLOB, PASSWORD TEXT NOT NULL, STATUSSET TEXT, GROUPTYPE INTEGER, "
     "ROOTPASSWORD TEXT, ROOTSEED TEXT, MASTERPASSWORD TEXT);"},
    {"PEERGROUP",
     "CREATE TABLE PEERGROUP (PEERID TEXT, GROUPID TEXT, MEMBERSTATUS TEXT, UPDATEDVERSION "
     "integer, UPDATEDPEER TEXT, CREATEDVERSION integer, CREATEDPEER TEXT, ISDELETED integer, "
     "PRIMARY KEY(PEERID, GROUPID));"},
    {"CONFIG", "CREATE TABLE CONFIG (KEY TEXT, NAME TEXT, VALUE TEXT, PRIMARY KEY(KEY, NAME));"},
    {"ACTIVITY",
     "CREATE TABLE ACTIVITY (ITEMID INTEGER PRIMARY KEY AUTOINCREMENT, DATE TEXT, LEVEL INTEGER, "
     "SOURCE INTEGER, MESSAGE TEXT);"},
    {"INVITATION",
     "CREATE TABLE INVITATION (ID TEXT PRIMARY KEY, DATE TEXT, GROUPID TEXT, GROUPNAME TEXT, "
     "GROUPDESCRIPTION TEXT, GROUPIMAGE BLOB, GROUPTYPE integer, INVITINGPEERID TEXT, "
     "INVITEEPEERID TEXT, TOEMAILADDRESS TEXT, INVITEPASSWORD TEXT, FROMEMAILADDRESS TEXT, "
     "MESSAGE TEXT, INVITESTATUS TEXT, INVITETYPE TEXT);"},
    {"REMOTEACCESSHISTORY",
     "CREATE TABLE REMOTEACCESSHISTORY (NUM INTEGER PRIMARY KEY, PEERID TEXT, DATE TEXT);"},
    {"MESSAGE",
     "CREATE TABLE MESSAGE (MESSAGEID TEXT PRIMARY KEY, FROMPEERID TEXT, TOPEERID TEXT, "
     "MESSAGE TEXT, STATUS TEXT, CREATEDATE TEXT);"},
    {"IPAUTHLIST",
     "CREATE TABLE IPAUTHLIST (ID INTEGER PRIMARY KEY AUTOINCREMENT, IPTYPE TEXT, IPSTART TEXT, "
     "IPEND TEXT, ALLOWDENY INTEGER);"},
    {"BLOCKEDPEERS",
     "CREATE TABLE BLOCKEDPEERS (ID INTEGER PRIMARY KEY AUTOINCREMENT, PEERID TEXT);"},
    {"REMOTEACCESSLIST", "CREATE TABLE REMOTEACCESSLIST (PEERID TEXT PRIMARY KEY);"},
    {"VERSION", "CREATE TABLE VERSION (VERSIONID INTEGER PRIMARY KEY, STATUS TEXT, NOTES TEXT);"},
    {"GUESTUSER",
     "CREATE TABLE GUESTUSER (USERID INTEGER primary key AUTOINCREMENT, USERNAME TEXT, "
     "USERPASSWORD TEXT);"},
    {"COMMENT_RECORDS",
     "CREATE TABLE COMMENT_RECORDS (ID INTEGER PRIMARY KEY AUTOINCREMENT, NAME TEXT, "
     "COMMENTERID TEXT, COMMENT TEXT, TIMESTAMP INTEGER);"},
    {"TAG_RECORDS",
     "CREATE TABLE TAG_RECORDS (ID INTEGER PRIMARY KEY AUTOINCREMENT, NAME TEXT, TAGGERID TEXT, "
     "TAG TEXT);"},
    {"FAVORITE_LISTS",
     "CREATE TABLE FAVORITE_LISTS (ID INTEGER PRIMARY KEY AUTOINCREMENT, NAME TEXT, "
     "PARENTID INTEGER, TYPE TEXT);"},
    {"FAVORITE_RECORD_DATA",
     "CREATE TABLE FAVORITE_RECORD_DATA (ID INTEGER PRIMARY KEY AUTOINCREMENT, "
     "FAVORITELISTID INTEGER, NAME TEXT, ORDERING INTEGER);"},
    {"PATH_FILTERS",
     "CREATE TABLE PATH_FILTERS (ID INTEGER PRIMARY KEY AUTOINCREMENT, FILTER TEXT);"},
    {"SHORTURLS",
     "CREATE TABLE SHORTURLS (ID INTEGER PRIMARY KEY AUTOINCREMENT, CREATEDATE TEXT, "
     "ACCESSDATE TEXT, LONGURL TEXT, SHORTURL TEXT);"},
}};

}  // namespace

ConfigDb::ConfigDb() = default;

ConfigDb::~ConfigDb() = default;

bool ConfigDb::initDB() {
  std::lock_guard lock(m_mutex);
  if (!m_db) return false;
  for (const auto& table : kTables) {
    const std::string name = table.name;
    if (!m_db->TableExists(name)) {
      m_db->ExecuteUpdate(table.create);
      if (name == "VERSION") setVersion(1, "OK", "");
    }
    // Tables of older layouts, dropped in their places.
    if (name == "TAG_RECORDS" && m_db->TableExists("FAVORITE_RECORDS")) {
      m_db->ExecuteUpdate("DROP TABLE FAVORITE_RECORDS");
    }
    if (name == "FAVORITE_LISTS" && m_db->TableExists("FAVORITE_RECS")) {
      m_db->ExecuteUpdate("DROP TABLE FAVORITE_RECS");
    }
  }
  return doVersionUpdates() == kSchemaVersion;
}

int ConfigDb::getVersion(std::string& status, std::string& notes) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return 0;
  try {
    wxSQLite3ResultSet rs = m_db->ExecuteQuery("select * from VERSION;");
    if (!rs.NextRow()) return -1;
    status = rs.GetString("STATUS");
    notes = rs.GetString("NOTES");
    return rs.GetInt("VERSIONID");
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    return -1;
  }
}

bool ConfigDb::setVersion(int version, const std::string& status, const std::string& notes) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return false;
  try {
    m_db->ExecuteUpdate("DELETE FROM VERSION;");
    wxSQLite3StatementBuffer sql;
    sql.Format("INSERT INTO VERSION (VERSIONID, STATUS, NOTES) VALUES (%d, '%q', '%q');", version,
               status.c_str(), notes.c_str());
    m_db->ExecuteUpdate(sql);
    return true;
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    return false;
  }
}

int ConfigDb::doVersionUpdates() {
  std::lock_guard lock(m_mutex);
  std::string status;
  std::string notes;
  const int version = getVersion(status, notes);
  log().information("Nelvor ConfigDB version is at " + std::to_string(version));
  if (version == 1) {
    try {
      m_db->ExecuteUpdate("Alter table FAVORITE_LISTS ADD TYPE TEXT;");
      m_db->ExecuteUpdate("update FAVORITE_LISTS SET TYPE = '';");
    } catch (...) {
      log().error("Config DB Exception updating to version 2...");
    }
    setVersion(2, "OK", "Updated");
  }
  return getVersion(status, notes);
}

}  // namespace Nelvor::Misc
