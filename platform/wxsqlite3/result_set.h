// platform/wxsqlite3/result_set.h: a forward-only cursor over the rows of a query.
//
// Made by wxSQLite3Database::ExecuteQuery (the result set owns its statement) or by
// wxSQLite3Statement::ExecuteQuery (the statement stays with its wxSQLite3Statement). The
// first step has already been taken when the result set is made: call NextRow in a loop and read
// the row each time it returns true. Copying moves the statement to the copy. Columns are
// numbered from 0. Any operation after Finalize throws WXSQLITE_ERROR "Statement not
// accessible". Values of GetBlob are valid until the next step.
#pragma once

#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

class wxSQLite3ResultSet {
 public:
  wxSQLite3ResultSet();
  wxSQLite3ResultSet(const wxSQLite3ResultSet& other);  // takes other's statement
  wxSQLite3ResultSet(wxSQLite3ResultSet&& other) noexcept;
  wxSQLite3ResultSet& operator=(const wxSQLite3ResultSet& other);  // takes other's statement
  wxSQLite3ResultSet& operator=(wxSQLite3ResultSet&& other) noexcept;
  virtual ~wxSQLite3ResultSet();

  int GetColumnCount() const;
  // Exact, case-sensitive name; none or an empty name throws "Invalid field index".
  int FindColumnIndex(const std::string& columnName) const;
  std::string GetColumnName(int columnIndex) const;
  std::string GetDeclaredColumnType(int columnIndex) const;
  // 1 integer, 2 float, 3 text, 4 blob, 5 NULL.
  int GetColumnType(int columnIndex) const;
  int GetColumnType(const std::string& columnName) const;
  std::string GetDatabaseName(int columnIndex) const;
  std::string GetTableName(int columnIndex) const;
  std::string GetOriginName(int columnIndex) const;

  // The column's text; NULL reads as the empty text.
  std::string GetAsString(int columnIndex) const;
  std::string GetAsString(const std::string& columnName) const;
  std::string GetString(int columnIndex, const std::string& nullValue = "") const;
  std::string GetString(const std::string& columnName, const std::string& nullValue = "") const;
  std::string GetStdString(int columnIndex) const;
  std::string GetStdString(const std::string& columnName) const;
  int GetInt(int columnIndex, int nullValue = 0) const;
  int GetInt(const std::string& columnName, int nullValue = 0) const;
  int64_t GetInt64(int columnIndex, int64_t nullValue = 0) const;
  int64_t GetInt64(const std::string& columnName, int64_t nullValue = 0) const;
  double GetDouble(int columnIndex, double nullValue = 0.0) const;
  double GetDouble(const std::string& columnName, double nullValue = 0.0) const;
  bool GetBool(int columnIndex) const;
  bool GetBool(const std::string& columnName) const;
  const unsigned char* GetBlob(int columnIndex, int& len) const;
  const unsigned char* GetBlob(const std::string& columnName, int& len) const;
  bool IsNull(int columnIndex) const;
  bool IsNull(const std::string& columnName) const;

  bool Eof() const;
  bool NextRow();
  // Finalizes an owned statement (throws on failure); a borrowed one is left alone.
  void Finalize();
  std::string GetSQL() const;

 private:
  friend class wxSQLite3Database;
  friend class wxSQLite3Statement;
  wxSQLite3ResultSet(sqlite3* db, sqlite3_stmt* stmt, bool eof, bool first, bool ownStmt);

  void CheckStmt() const;
  void CheckIndex(int columnIndex) const;
  void Take(wxSQLite3ResultSet& other);
  void Release() noexcept;

  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_stmt = nullptr;
  bool m_eof = true;
  bool m_first = true;
  int m_cols = 0;
  bool m_ownStmt = false;
};
