/*
 * Gives typed access to a complete query result held as one array of C strings, the column names
 * first and then the cells row by row. SetRow picks the current row, and the value getters read it
 * through Cell, which checks the array, the column and the row. Values are text, with a null
 * pointer for NULL, so the numeric getters parse them on each call. The array has one owner:
 * copies and moves take it and leave the source null.
 */
#include "platform/wxsqlite3/table.h"

#include <sqlite3.h>

#include <cstdlib>

#include "platform/wxsqlite3/exception.h"

wxSQLite3Table::wxSQLite3Table() = default;

// The array now belongs to this object and is freed with sqlite3_free_table, so it must come from
// sqlite3_get_table.
wxSQLite3Table::wxSQLite3Table(char** results, int rows, int cols)
    : m_cols(cols), m_rows(rows), m_results(results) {}

wxSQLite3Table::wxSQLite3Table(const wxSQLite3Table& other) {
  Take(const_cast<wxSQLite3Table&>(other));
}

wxSQLite3Table::wxSQLite3Table(wxSQLite3Table&& other) noexcept { Take(other); }

wxSQLite3Table& wxSQLite3Table::operator=(const wxSQLite3Table& other) {
  // Without the self-check, Finalize would free the array and Take would then copy a null pointer.
  if (this != &other) {
    Finalize();
    Take(const_cast<wxSQLite3Table&>(other));
  }
  return *this;
}

wxSQLite3Table& wxSQLite3Table::operator=(wxSQLite3Table&& other) noexcept {
  if (this != &other) {
    Finalize();
    Take(other);
  }
  return *this;
}

wxSQLite3Table::~wxSQLite3Table() { Finalize(); }

void wxSQLite3Table::Take(wxSQLite3Table& other) noexcept {
  m_cols = other.m_cols;
  m_rows = other.m_rows;
  m_currentRow = other.m_currentRow;
  m_results = other.m_results;
  other.m_results = nullptr;
}

// Throws nothing, so the destructor and the noexcept move assignment call it directly; a repeated
// call does nothing.
void wxSQLite3Table::Finalize() {
  if (m_results) {
    sqlite3_free_table(m_results);
    m_results = nullptr;
  }
}

void wxSQLite3Table::CheckResults() const {
  if (!m_results) throw wxSQLite3Exception(WXSQLITE_ERROR, "Null Results pointer");
}

const char* wxSQLite3Table::Cell(int columnIndex) const {
  CheckResults();
  if (columnIndex < 0 || columnIndex > m_cols - 1) {
    throw wxSQLite3Exception(WXSQLITE_ERROR, "Invalid field index");
  }
  // A result without rows holds only the column names: there is no cell to read.
  if (m_currentRow >= m_rows) throw wxSQLite3Exception(WXSQLITE_ERROR, "Invalid row index");
  // The + 1 skips the names: with 2 columns, row 1 and column 0 the entry is (1 + 1) * 2 + 0 = 4.
  return m_results[(m_currentRow + 1) * m_cols + columnIndex];
}

int wxSQLite3Table::GetColumnCount() const {
  CheckResults();
  return m_cols;
}

int wxSQLite3Table::GetRowCount() const {
  CheckResults();
  return m_rows;
}

void wxSQLite3Table::SetRow(int row) {
  CheckResults();
  // Without rows the upper limit is -1, so even row 0 is refused.
  if (row < 0 || row > m_rows - 1) throw wxSQLite3Exception(WXSQLITE_ERROR, "Invalid row index");
  m_currentRow = row;
}

int wxSQLite3Table::FindColumnIndex(const std::string& columnName) const {
  CheckResults();
  if (!columnName.empty()) {
    for (int i = 0; i < m_cols; ++i) {
      // The first m_cols entries are the names, so the lookup also works on a result without rows.
      if (m_results[i] && columnName == m_results[i]) return i;
    }
  }
  throw wxSQLite3Exception(WXSQLITE_ERROR, "Invalid field name");
}

std::string wxSQLite3Table::GetColumnName(int columnIndex) const {
  CheckResults();
  if (columnIndex < 0 || columnIndex > m_cols - 1) {
    throw wxSQLite3Exception(WXSQLITE_ERROR, "Invalid field index");
  }
  return m_results[columnIndex] ? m_results[columnIndex] : "";
}

std::string wxSQLite3Table::GetAsString(int columnIndex) const {
  const char* value = Cell(columnIndex);
  return value ? value : "";
}

std::string wxSQLite3Table::GetAsString(const std::string& columnName) const {
  return GetAsString(FindColumnIndex(columnName));
}

std::string wxSQLite3Table::GetString(int columnIndex, const std::string& nullValue) const {
  const char* value = Cell(columnIndex);
  return value ? value : nullValue;
}

std::string wxSQLite3Table::GetString(const std::string& columnName,
                                      const std::string& nullValue) const {
  return GetString(FindColumnIndex(columnName), nullValue);
}

// nullValue stands for NULL only: atoi reads "12abc" as 12 and "abc" as 0.
int wxSQLite3Table::GetInt(int columnIndex, int nullValue) const {
  const char* value = Cell(columnIndex);
  return value ? std::atoi(value) : nullValue;
}

int wxSQLite3Table::GetInt(const std::string& columnName, int nullValue) const {
  return GetInt(FindColumnIndex(columnName), nullValue);
}

// Stricter than GetInt: a character that is not a digit, as in "2.5" or "+7", gives nullValue just
// as NULL does.
int64_t wxSQLite3Table::GetInt64(int columnIndex, int64_t nullValue) const {
  const char* value = Cell(columnIndex);
  if (!value) return nullValue;
  const char* p = value;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  // Unsigned arithmetic: overflow wraps instead of being undefined, and is not detected.
  uint64_t result = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return nullValue;
    result = result * 10 + static_cast<uint64_t>(*p - '0');
  }
  // For "-12" result is 12, 0 - 12 wraps to 2^64 - 12, and the cast gives -12.
  return static_cast<int64_t>(negative ? (0 - result) : result);
}

int64_t wxSQLite3Table::GetInt64(const std::string& columnName, int64_t nullValue) const {
  return GetInt64(FindColumnIndex(columnName), nullValue);
}

double wxSQLite3Table::GetDouble(int columnIndex, double nullValue) const {
  const char* value = Cell(columnIndex);
  return value ? std::atof(value) : nullValue;
}

double wxSQLite3Table::GetDouble(const std::string& columnName, double nullValue) const {
  return GetDouble(FindColumnIndex(columnName), nullValue);
}

// The text goes through GetInt, so "1" is true, while "0", "true" and NULL give false.
bool wxSQLite3Table::GetBool(int columnIndex) const { return GetInt(columnIndex, 0) != 0; }

bool wxSQLite3Table::GetBool(const std::string& columnName) const {
  return GetBool(FindColumnIndex(columnName));
}

bool wxSQLite3Table::IsNull(int columnIndex) const { return Cell(columnIndex) == nullptr; }

bool wxSQLite3Table::IsNull(const std::string& columnName) const {
  return IsNull(FindColumnIndex(columnName));
}
