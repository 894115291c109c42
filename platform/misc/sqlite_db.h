// misc/sqlite_db.h: the base of the library's SQLite databases.
//
// SqliteDB owns one connection of the SQLite class layer (shared pointer, empty while closed),
// opens it with an optional page-encryption key, lets the subclass create or upgrade its schema
// in initDB, and serialises every use of the connection with one recursive mutex: operations
// that call other operations of the same object lock it again on the same thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/wxsqlite3/callbacks.h"

class wxSQLite3Database;

namespace Nelvor::Misc {

// The platform's change-log hook: one trace line per changed row on the root logger. It acts
// only once registered with wxSQLite3Database::SetUpdateHook.
class SQLLogCallback : public wxSQLite3Hook {
 public:
  ~SQLLogCallback() override;
  void UpdateCallback(wxUpdateType type, const std::string& database, const std::string& table,
                      int64_t rowid) override;
  // The line UpdateCallback logs, e.g. "SQL:INSERT row 7 in table CONFIG of database main".
  static std::string describe(int type, const std::string& database, const std::string& table,
                              int64_t rowid);
};

class SqliteDB {
 public:
  SqliteDB();
  SqliteDB(const SqliteDB&) = delete;
  SqliteDB& operator=(const SqliteDB&) = delete;
  virtual ~SqliteDB();

  // Opens (or creates) the file with the key (empty: a plain file) and runs initDB. The
  // wrapper's exception from opening or from initDB leaves this operation.
  bool openDB(const std::string& path, const std::string& key);
  void closeDB();
  // Re-encrypts the open database with a new key; false when closed or on failure (logged).
  bool reKey(const std::string& newKey);
  bool isOpen();

  // The subclass's schema step, called by openDB with the mutex held.
  virtual bool initDB() = 0;

 protected:
  std::shared_ptr<wxSQLite3Database> m_db;
  SQLLogCallback m_logCallback;
  std::recursive_mutex m_mutex;
};

}  // namespace Nelvor::Misc
