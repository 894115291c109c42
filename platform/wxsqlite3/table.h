// platform/wxsqlite3/table.h: a whole query result held in memory.
//
// Made by wxSQLite3Database::GetTable; positioned on row 0. Values are the texts SQLite
// delivered (absent for NULL); the getters convert them. Columns are numbered from 0. Copying
// moves the result to the copy. After Finalize every operation throws WXSQLITE_ERROR
// "Null Results pointer".
#pragma once

#include <cstdint>
#include <string>

class wxSQLite3Table {
 public:
  wxSQLite3Table();
  wxSQLite3Table(const wxSQLite3Table& other);  // takes other's result
  wxSQLite3Table(wxSQLite3Table&& other) noexcept;
  wxSQLite3Table& operator=(const wxSQLite3Table& other);  // takes other's result
  wxSQLite3Table& operator=(wxSQLite3Table&& other) noexcept;
  virtual ~wxSQLite3Table();

  int GetColumnCount() const;
  int GetRowCount() const;
  // Selects row 0 .. rows-1; any other value throws "Invalid row index".
  void SetRow(int row);
  // Exact, case-sensitive name; none or an empty name throws "Invalid field name".
  int FindColumnIndex(const std::string& columnName) const;
  std::string GetColumnName(int columnIndex) const;

  std::string GetAsString(int columnIndex) const;  // NULL reads as the empty text
  std::string GetAsString(const std::string& columnName) const;
  std::string GetString(int columnIndex, const std::string& nullValue = "") const;
  std::string GetString(const std::string& columnName, const std::string& nullValue = "") const;
  int GetInt(int columnIndex, int nullValue = 0) const;
  int GetInt(const std::string& columnName, int nullValue = 0) const;
  // Strict decimal: an optional '-' and digits only; anything else gives nullValue.
  int64_t GetInt64(int columnIndex, int64_t nullValue = 0) const;
  int64_t GetInt64(const std::string& columnName, int64_t nullValue = 0) const;
  double GetDouble(int columnIndex, double nullValue = 0.0) const;
  double GetDouble(const std::string& columnName, double nullValue = 0.0) const;
  bool GetBool(int columnIndex) const;
  bool GetBool(const std::string& columnName) const;
  bool IsNull(int columnIndex) const;
  bool IsNull(const std::string& columnName) const;

  void Finalize();

 private:
  friend class wxSQLite3Database;
  wxSQLite3Table(char** results, int rows, int cols);

  void CheckResults() const;
  const char* Cell(int columnIndex) const;  // checks the index
  void Take(wxSQLite3Table& other) noexcept;

  int m_cols = 0;
  int m_rows = 0;
  int m_currentRow = 0;
  char** m_results = nullptr;
};
