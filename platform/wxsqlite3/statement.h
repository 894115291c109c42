// platform/wxsqlite3/statement.h: a prepared statement with parameter bindings.
//
// Made by wxSQLite3Database::PrepareStatement. Parameters are numbered from 1; text and blob
// values are copied by SQLite when bound. Copying moves the statement to the copy. After
// Finalize every operation throws WXSQLITE_ERROR "Statement not accessible".
#pragma once

#include <cstdint>
#include <string>

#include "platform/wxsqlite3/result_set.h"

struct sqlite3;
struct sqlite3_stmt;

class wxSQLite3Statement {
 public:
  wxSQLite3Statement();
  wxSQLite3Statement(const wxSQLite3Statement& other);  // takes other's statement
  wxSQLite3Statement(wxSQLite3Statement&& other) noexcept;
  wxSQLite3Statement& operator=(const wxSQLite3Statement& other);  // takes other's statement
  wxSQLite3Statement& operator=(wxSQLite3Statement&& other) noexcept;
  virtual ~wxSQLite3Statement();

  // Runs the statement once and returns the number of rows changed; the statement is reset
  // and can be run again with new bindings.
  int ExecuteUpdate();
  // Runs a query; the result set borrows this statement.
  wxSQLite3ResultSet ExecuteQuery();

  int GetParamCount() const;
  int GetParamIndex(const std::string& paramName) const;
  std::string GetParamName(int paramIndex) const;

  void Bind(int paramIndex, const std::string& stringValue);
  void Bind(int paramIndex, const char* stringValue);  // up to the first NUL
  void Bind(int paramIndex, int intValue);
  void Bind(int paramIndex, int64_t int64Value);
  void Bind(int paramIndex, double doubleValue);
  void Bind(int paramIndex, const unsigned char* blobValue, int blobLen);
  void BindBool(int paramIndex, bool value);
  void BindNull(int paramIndex);
  void BindZeroBlob(int paramIndex, int blobSize);
  void ClearBindings();

  std::string GetSQL() const;
  void Reset();
  // Releases the statement even when finalizing fails, then throws the code.
  void Finalize();

 private:
  friend class wxSQLite3Database;
  wxSQLite3Statement(sqlite3* db, sqlite3_stmt* stmt);

  void CheckDatabase() const;
  void CheckStmt() const;
  void ThrowBindError(int rc, const char* text) const;
  void Release() noexcept;

  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_stmt = nullptr;
};
