#include "platform/misc/sqlite_db.h"

#include <Poco/Logger.h>

#include "platform/wxsqlite3/database.h"
#include "platform/wxsqlite3/exception.h"

namespace Nelvor::Misc {

SQLLogCallback::~SQLLogCallback() = default;

std::string SQLLogCallback::describe(int type, const std::string& database,
                                     const std::string& table, int64_t rowid) {
  std::string line = "SQL:";
  switch (type) {
    case wxSQLITE_DELETE:
      line += "DELETE row ";
      break;
    case wxSQLITE_INSERT:
      line += "INSERT row ";
      break;
    case wxSQLITE_UPDATE:
      line += "UPDATE row ";
      break;
    default:
      break;
  }
  return line + std::to_string(rowid) + " in table " + table + " of database " + database;
}

void SQLLogCallback::UpdateCallback(wxUpdateType type, const std::string& database,
                                    const std::string& table, int64_t rowid) {
  Poco::Logger::root().trace(describe(type, database, table, rowid));
}

SqliteDB::SqliteDB() = default;

SqliteDB::~SqliteDB() = default;

bool SqliteDB::openDB(const std::string& path, const std::string& key) {
  std::lock_guard lock(m_mutex);
  if (m_db) closeDB();
  m_db = std::make_shared<wxSQLite3Database>();
  try {
    m_db->Open(path, key);
    if (initDB()) return true;
  } catch (...) {
    // A refused open (wrong key, damaged file, old schema) must not leave the connection set:
    // operations that skip the log-in check would run on it.
    closeDB();
    throw;
  }
  closeDB();
  return false;
}

void SqliteDB::closeDB() {
  std::lock_guard lock(m_mutex);
  if (m_db) {
    m_db->Close();
    m_db.reset();
  }
}

bool SqliteDB::reKey(const std::string& newKey) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return false;
  try {
    m_db->ReKey(newKey);
    return true;
  } catch (const wxSQLite3Exception& e) {
    Poco::Logger::get("UserManager").error(e.GetMessage());
    return false;
  }
}

bool SqliteDB::isOpen() {
  std::lock_guard lock(m_mutex);
  return m_db != nullptr;
}

}  // namespace Nelvor::Misc
