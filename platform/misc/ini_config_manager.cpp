/*
 * Stores text settings under a pair of KEY and NAME in one SQLite table, building each statement
 * as text and running it under the object's lock. Before openDB is called there is no connection:
 * reads then give the default or false, and writes are dropped. After a failed open the connection
 * object exists but is unusable, so the same calls raise an assertion instead.
 */
#include "platform/misc/ini_config_manager.h"

#include <Poco/Bugcheck.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"
#include "platform/util/path.h"
#include "platform/wxsqlite3/database.h"
#include "platform/wxsqlite3/exception.h"

namespace Nelvor::Misc {

namespace {

// The key is the pair, so one NAME may stand under several KEYs, but a second insert of the same
// pair fails.
constexpr const char* kCreateConfig =
    "CREATE TABLE CONFIG (KEY TEXT, NAME TEXT, VALUE TEXT, PRIMARY KEY(KEY, NAME));";

// Being noreturn, it can end a catch block of a function that has to return a value.
[[noreturn]] void brokenInvariant() {
  Poco::Bugcheck::assertion("false", "IniConfigManager", 0);
  throw Poco::AssertionViolationException("false");  // not reached: the call above throws
}

}  // namespace

IniConfigManager::IniConfigManager() = default;

IniConfigManager::~IniConfigManager() {
  if (m_db) m_db->Close();
}

void IniConfigManager::init() {
  const std::string path =
      Util::joinWindowsPath(Nelvor::Settings()->getSetting("AppRoot").getString(), "ini.db");
  openDB(Util::nativePath(path), "");
}

void IniConfigManager::openDB(const std::string& path, const std::string& key) {
  std::lock_guard lock(m_mutex);
  // Stored before Open is tried, so that after a failure m_db is not null and later calls report
  // the broken database rather than quietly returning defaults.
  m_db = std::make_unique<wxSQLite3Database>();
  try {
    m_db->Open(path, key);
    if (!m_db->TableExists("CONFIG")) m_db->ExecuteUpdate(kCreateConfig);
  } catch (const wxSQLite3Exception& e) {
    Poco::Logger::get("UserManager").error(e.GetMessage());
  }
}

bool IniConfigManager::doesConfigExist(const std::string& key, const std::string& name) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return false;
  try {
    wxSQLite3StatementBuffer sql;
    // %q doubles single quotes, so a name such as O'Neil becomes O''Neil and stays inside its
    // literal.
    sql.Format("select * from CONFIG where KEY='%q' and NAME='%q';", key.c_str(), name.c_str());
    wxSQLite3ResultSet rs = m_db->ExecuteQuery(sql);
    return rs.NextRow();
  } catch (const wxSQLite3Exception&) {
    brokenInvariant();
  }
}

std::string IniConfigManager::getConfigValue(const std::string& key, const std::string& name,
                                             const std::string& defaultValue) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return defaultValue;
  try {
    wxSQLite3StatementBuffer sql;
    sql.Format("select * from CONFIG where KEY='%q' and NAME='%q';", key.c_str(), name.c_str());
    wxSQLite3ResultSet rs = m_db->ExecuteQuery(sql);
    // The default stands in for a missing row only; a stored empty text comes back empty.
    return rs.NextRow() ? rs.GetString("VALUE") : defaultValue;
  } catch (const wxSQLite3Exception&) {
    brokenInvariant();
  }
}

void IniConfigManager::setConfigValue(const std::string& key, const std::string& name,
                                      const std::string& value) {
  std::lock_guard lock(m_mutex);
  if (!m_db) return;
  try {
    wxSQLite3StatementBuffer sql;
    // This call locks m_mutex again, which only a recursive mutex allows. The lock held here keeps
    // other threads of this object from writing between the check and the insert or update.
    if (doesConfigExist(key, name)) {
      sql.Format("update CONFIG set VALUE='%q' where KEY='%q' and NAME='%q';", value.c_str(),
                 key.c_str(), name.c_str());
    } else {
      sql.Format("insert into CONFIG (KEY, NAME, VALUE) values ('%q', '%q', '%q');", key.c_str(),
                 name.c_str(), value.c_str());
    }
    m_db->ExecuteUpdate(sql);
  } catch (const wxSQLite3Exception&) {
    brokenInvariant();
  }
}

}  // namespace Nelvor::Misc
