// platform/wxsqlite3/database.h: a connection to one SQLite database file.
//
// The library under this layer is SQLCipher: a non-empty key given to Open encrypts the file's
// pages with AES-128. Open does not test the key; a wrong or missing key shows when the first
// statement fails with SQLITE_NOTADB (26). Every operation except Open, Close, IsOpen,
// IsEncrypted, CheckSyntax, GetDatabaseHandle and the static ones throws WXSQLITE_ERROR
// "No Database opened" when no connection is held. Failures are thrown as wxSQLite3Exception
// with SQLite's (extended) code and message. The class takes no lock: one thread at a time
// uses a connection and its statements, and statements and result sets are destroyed before
// their database. Callback objects handed to it must outlive their registration.
#pragma once

#include <cstdint>
#include <string>

#include "platform/wxsqlite3/callbacks.h"
#include "platform/wxsqlite3/result_set.h"
#include "platform/wxsqlite3/statement.h"
#include "platform/wxsqlite3/statement_buffer.h"
#include "platform/wxsqlite3/table.h"

struct sqlite3;

enum wxSQLite3TransactionType {
  WXSQLITE_TRANSACTION_DEFAULT = 0,
  WXSQLITE_TRANSACTION_DEFERRED = 1,
  WXSQLITE_TRANSACTION_IMMEDIATE = 2,
  WXSQLITE_TRANSACTION_EXCLUSIVE = 3
};

enum wxSQLite3LimitType {
  WXSQLITE_LIMIT_LENGTH = 0,
  WXSQLITE_LIMIT_SQL_LENGTH = 1,
  WXSQLITE_LIMIT_COLUMN = 2,
  WXSQLITE_LIMIT_EXPR_DEPTH = 3,
  WXSQLITE_LIMIT_COMPOUND_SELECT = 4,
  WXSQLITE_LIMIT_VDBE_OP = 5,
  WXSQLITE_LIMIT_FUNCTION_ARG = 6,
  WXSQLITE_LIMIT_ATTACHED = 7,
  WXSQLITE_LIMIT_LIKE_PATTERN_LENGTH = 8,
  WXSQLITE_LIMIT_VARIABLE_NUMBER = 9
};

class wxSQLite3Database {
 public:
  wxSQLite3Database();
  virtual ~wxSQLite3Database();

  // Opens (or creates) the file. A non-empty key is handed to the page codec, AES-128 is
  // selected and the encrypted flag is set; an empty key opens the file unencrypted.
  void Open(const std::string& fileName, const std::string& key = "");
  void Close();
  bool IsOpen() const { return m_db != nullptr; }
  bool IsEncrypted() const { return m_isEncrypted; }
  // Re-encrypts an encrypted database with a new key. The codec does nothing for a database
  // opened without a key.
  void ReKey(const std::string& newKey);
  void SetBusyTimeout(int milliSeconds);

  int ExecuteUpdate(const std::string& sql);
  int ExecuteUpdate(const wxSQLite3StatementBuffer& sql);
  int ExecuteUpdate(const char* sql);
  wxSQLite3ResultSet ExecuteQuery(const std::string& sql);
  wxSQLite3ResultSet ExecuteQuery(const wxSQLite3StatementBuffer& sql);
  wxSQLite3ResultSet ExecuteQuery(const char* sql);
  // The first column of the first row as int; no row or no column throws
  // "Invalid scalar query".
  int ExecuteScalar(const std::string& sql);
  int ExecuteScalar(const wxSQLite3StatementBuffer& sql);
  int ExecuteScalar(const char* sql);
  wxSQLite3Table GetTable(const std::string& sql);
  wxSQLite3Table GetTable(const wxSQLite3StatementBuffer& sql);
  wxSQLite3Table GetTable(const char* sql);
  wxSQLite3Statement PrepareStatement(const std::string& sql);
  wxSQLite3Statement PrepareStatement(const wxSQLite3StatementBuffer& sql);
  wxSQLite3Statement PrepareStatement(const char* sql);
  // Whether the text ends in a complete SQL statement; needs no connection.
  bool CheckSyntax(const std::string& sql) const;
  bool CheckSyntax(const wxSQLite3StatementBuffer& sql) const;
  bool CheckSyntax(const char* sql) const;

  // Whether a table whose name is like `tableName` (SQL like: ASCII case-insensitive, '_' and
  // '%' are wildcards) exists in the main database or in the attached one named.
  bool TableExists(const std::string& tableName, const std::string& databaseName = "");
  // Declared type, collation and flags of a column; outputs left null are not written.
  void GetMetaData(const std::string& databaseName, const std::string& tableName,
                   const std::string& columnName, std::string* dataType = nullptr,
                   std::string* collation = nullptr, bool* notNull = nullptr,
                   bool* primaryKey = nullptr, bool* autoIncrement = nullptr);

  int64_t GetLastRowId();
  bool GetAutoCommit();
  void Interrupt();

  void Begin(wxSQLite3TransactionType transactionType = WXSQLITE_TRANSACTION_DEFAULT);
  void Commit();
  void Rollback();

  bool CreateFunction(const std::string& name, int argCount, wxSQLite3ScalarFunction& function);
  bool CreateFunction(const std::string& name, int argCount, wxSQLite3AggregateFunction& function);
  bool SetAuthorizer(wxSQLite3Authorizer& authorizer);
  // A null hook removes the callback.
  void SetCommitHook(wxSQLite3Hook* commitHook);
  void SetRollbackHook(wxSQLite3Hook* rollbackHook);
  void SetUpdateHook(wxSQLite3Hook* updateHook);
  // A null collation removes it.
  void SetCollation(const std::string& name, wxSQLite3Collation* collation);
  // From now on SQLite asks SetNeededCollation for every collation it does not know.
  void SetCollationNeededCallback();
  virtual void SetNeededCollation(const std::string& /*collationName*/) {}

  // The limit's value (newValue -1 only queries); -1 for a type outside 0 to 9.
  int GetLimit(wxSQLite3LimitType id);
  int SetLimit(wxSQLite3LimitType id, int newValue);
  static std::string LimitTypeToString(wxSQLite3LimitType type);

  void LoadExtension(const std::string& fileName,
                     const std::string& entryPoint = "sqlite3_extension_init");
  void EnableLoadExtension(bool enable);

  static void InitializeSQLite();
  static void ShutdownSQLite();
  static void SetSharedCache(bool enable);
  static bool IsSharedCacheEnabled() { return ms_sharedCacheEnabled; }
  static std::string GetVersion();
  static bool HasEncryptionSupport() { return ms_hasEncryptionSupport; }
  static bool HasMetaDataSupport() { return ms_hasMetaDataSupport; }
  static bool HasLoadExtSupport() { return ms_hasLoadExtSupport; }
  static bool HasIncrementalBlobSupport() { return ms_hasIncrementalBlobSupport; }

 protected:
  sqlite3* GetDatabaseHandle() { return m_db; }

 private:
  wxSQLite3Database(const wxSQLite3Database&);
  wxSQLite3Database& operator=(const wxSQLite3Database&);

  void CheckDatabase() const;
  [[noreturn]] void ThrowLastError(int rc) const;
  void* Prepare(const char* sql);  // returns the sqlite3_stmt

  static int ExecComparisonWithCollation(void* collation, int len1, const void* text1, int len2,
                                         const void* text2);
  static void ExecCollationNeeded(void* db, sqlite3* handle, int textRep, const char* name);

  sqlite3* m_db = nullptr;
  int m_busyTimeoutMs = 60000;
  bool m_isEncrypted = false;

  static bool ms_sharedCacheEnabled;
  static const bool ms_hasEncryptionSupport;
  static const bool ms_hasMetaDataSupport;
  static const bool ms_hasLoadExtSupport;
  static const bool ms_hasIncrementalBlobSupport;
};
