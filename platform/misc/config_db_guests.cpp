// ConfigDb: guest users.
#include "platform/data/guest_user.h"
#include "platform/misc/config_db.h"
#include "platform/misc/config_db_internal.h"
#include "platform/util/checksums.h"
#include "platform/util/readable_text.h"
#include "platform/wxsqlite3/database.h"

namespace Nelvor::Misc {

using configdb::logFailure;

namespace {

// Names are stored cleaned; a look-up cleans the name it is given the same way, so that a name
// that differs only in stripped markup finds the stored guest.
std::string cleanName(const std::string& name) { return Util::sanitizeString(name, false); }

// USERID of the last row of the query, or -1.
int lastUserId(wxSQLite3Database& db, const wxSQLite3StatementBuffer& sql) {
  // The queries passed in set no order and each row overwrites the id, so with duplicate matches
  // the last row read wins: USERIDs 3 and then 7 give 7.
  wxSQLite3ResultSet rs = db.ExecuteQuery(sql);
  int id = -1;
  while (rs.NextRow()) id = rs.GetInt("USERID");
  return id;
}

}  // namespace

// A closed database, an empty password, no match and an SQL failure all give -1, so a caller
// cannot tell them apart. With hashed set, the password must already be a digest in the form
// getSHA1Hash returns, because it is compared with the column as it stands.
int ConfigDb::getGuestUserId(const std::string& name, const std::string& password, bool hashed) {
  std::lock_guard lock(m_mutex);
  // An empty password is turned away before hashing, since its digest would be a non-empty string
  // that could match a row.
  if (!m_db || password.empty()) return -1;
  try {
    const std::string digest = hashed ? password : Util::getSHA1Hash(password);
    wxSQLite3StatementBuffer sql;
    // The %q format doubles single quotes, so o'neil is written as o''neil and cannot end the SQL
    // literal early.
    sql.Format("select * FROM GUESTUSER WHERE USERNAME ='%q' AND USERPASSWORD = '%q';",
               cleanName(name).c_str(), digest.c_str());
    return lastUserId(*m_db, sql);
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    return -1;
  }
}

int ConfigDb::getGuestUserIdByName(const std::string& name) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return -1;
  try {
    wxSQLite3StatementBuffer sql;
    sql.Format("select * FROM GUESTUSER WHERE USERNAME ='%q';", cleanName(name).c_str());
    return lastUserId(*m_db, sql);
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    return -1;
  }
}

// A closed database or a failed query also reads as false, because the look-up returns -1 for
// those too.
bool ConfigDb::doesGuestUserExist(const std::string& name) {
  return getGuestUserIdByName(name) != -1;
}

// Tells whether a guest other than the given one holds the name. For guest 5 the condition
// USERID<>5 hides that guest's own row, so keeping the present name gives false.
bool ConfigDb::doesGuestUserExist(const std::string& name, int id) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return false;
  try {
    wxSQLite3StatementBuffer sql;
    sql.Format("SELECT * FROM GUESTUSER WHERE USERNAME='%q' AND USERID<>%d;",
               cleanName(name).c_str(), id);
    wxSQLite3ResultSet rs = m_db->ExecuteQuery(sql);
    return rs.NextRow();
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    return false;
  }
}

// Takes no lock itself because guestUserGet does; a failed query gives null there and so false
// here.
bool ConfigDb::doesGuestUserExist(int id) { return guestUserGet(id) != nullptr; }

// Zero can mean an empty table, a closed database or a failed query.
int ConfigDb::getGuestUserCount() {
  std::lock_guard lock(m_mutex);
  if (!m_db) return 0;
  try {
    return m_db->ExecuteScalar("select COUNT(*) from GUESTUSER;");
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    return 0;
  }
}

// The closing tag is added on every return, so a closed database gives an empty list and a failure
// midway gives the guests read up to then.
std::string ConfigDb::getUsersXML() {
  std::lock_guard lock(m_mutex);
  std::string xml = "<users>";
  if (m_db) {
    try {
      wxSQLite3ResultSet rs = m_db->ExecuteQuery("select * FROM GUESTUSER ORDER BY USERNAME ASC;");
      while (rs.NextRow()) {
        // The password argument is left empty so that the stored value does not reach the XML.
        xml += Data::GuestUser(rs.GetInt("USERID"), rs.GetString("USERNAME"), "").toXML();
      }
    } catch (const wxSQLite3Exception& e) {
      logFailure(e);
    }
  }
  return xml + "</users>";
}

bool ConfigDb::guestUserAdd(std::shared_ptr<Data::GuestUser>& guest) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return false;
  try {
    wxSQLite3StatementBuffer sql;
    // The password is stored just as the guest object holds it. getGuestUserId compares against a
    // digest, so the digest must be set in the object beforehand for a later look-up to match.
    sql.Format("insert into GUESTUSER (USERNAME, USERPASSWORD) values ('%q', '%q');",
               cleanName(guest->getUserName()).c_str(), guest->getPassword().c_str());
    m_db->ExecuteUpdate(sql);
    // The row id is read under the same lock as the insert, so no other guestUserAdd on this
    // object can slip in between and change it.
    guest->setUserID(static_cast<int>(m_db->GetLastRowId()));
    return true;
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    return false;
  }
}

void ConfigDb::guestUserCollectionGet(std::vector<std::shared_ptr<Data::GuestUser>>& out) {
  std::lock_guard lock(m_mutex);
  // Emptied before the database check, so a closed database leaves no old entries behind. After an
  // SQL failure the list holds the rows read so far.
  out.clear();
  if (!m_db) return;
  try {
    wxSQLite3ResultSet rs = m_db->ExecuteQuery("select * FROM GUESTUSER ORDER BY USERNAME ASC;");
    while (rs.NextRow()) {
      out.push_back(std::make_shared<Data::GuestUser>(rs.GetInt("USERID"), rs.GetString("USERNAME"),
                                                      rs.GetString("USERPASSWORD")));
    }
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
  }
}

std::shared_ptr<Data::GuestUser> ConfigDb::guestUserGet(int id) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return nullptr;
  try {
    wxSQLite3StatementBuffer sql;
    sql.Format("select * FROM GUESTUSER WHERE USERID = '%d';", id);
    wxSQLite3ResultSet rs = m_db->ExecuteQuery(sql);
    // Stays null when no row matches, which is what doesGuestUserExist(int) relies on.
    std::shared_ptr<Data::GuestUser> guest;
    while (rs.NextRow()) {
      guest = std::make_shared<Data::GuestUser>(id, rs.GetString("USERNAME"),
                                                rs.GetString("USERPASSWORD"));
    }
    return guest;
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    return nullptr;
  }
}

bool ConfigDb::guestUserRemove(int id) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return false;
  try {
    wxSQLite3StatementBuffer sql;
    sql.Format("DELETE FROM GUESTUSER WHERE USERID='%d';", id);
    m_db->ExecuteUpdate(sql);
    // The number of deleted rows is not looked at, so removing an id that does not exist also
    // succeeds.
    return true;
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    return false;
  }
}

bool ConfigDb::guestUserUpdate(std::shared_ptr<Data::GuestUser>& guest) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return false;
  try {
    wxSQLite3StatementBuffer sql;
    const std::string name = cleanName(guest->getUserName());
    // An empty password means "leave it as it is": only the name is written, so a rename does not
    // wipe the stored password.
    if (guest->getPassword().empty()) {
      sql.Format("UPDATE GUESTUSER SET USERNAME='%q' WHERE USERID='%d';", name.c_str(),
                 guest->getUserID());
    } else {
      sql.Format("UPDATE GUESTUSER SET USERNAME='%q', USERPASSWORD='%q' WHERE USERID='%d';",
                 name.c_str(), guest->getPassword().c_str(), guest->getUserID());
    }
    m_db->ExecuteUpdate(sql);
    return true;
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    return false;
  }
}

}  // namespace Nelvor::Misc
