/*
 * Steps through the rows of a prepared SQLite statement and converts the columns of the current
 * row. The first step happens before construction, and NextRow hands out its outcome once before
 * it steps by itself. The getters check that a statement is held and that the index is in range;
 * the overloads by name look up the index and call the index version. Copies and moves empty the
 * source, so one result set at a time holds the statement, and m_ownStmt decides whether letting
 * go also finalizes it.
 */
#include "platform/wxsqlite3/result_set.h"

#include <sqlite3.h>

#include <cstdlib>

#include "platform/wxsqlite3/exception.h"
#include "platform/wxsqlite3/text_util.h"

using wxsqlite3_internal::TextOrEmpty;

wxSQLite3ResultSet::wxSQLite3ResultSet() = default;

// Takes no step itself: eof tells whether the first step already ended in SQLITE_DONE, and first
// marks that outcome as not yet handed out by NextRow.
wxSQLite3ResultSet::wxSQLite3ResultSet(sqlite3* db, sqlite3_stmt* stmt, bool eof, bool first,
                                       bool ownStmt)
    : m_db(db),
      m_stmt(stmt),
      m_eof(eof),
      m_first(first),
      m_cols(sqlite3_column_count(stmt)),
      m_ownStmt(ownStmt) {}

// The const is cast away because the source must lose its statement; two owners would finalize the
// same pointer twice.
wxSQLite3ResultSet::wxSQLite3ResultSet(const wxSQLite3ResultSet& other) {
  Take(const_cast<wxSQLite3ResultSet&>(other));
}

wxSQLite3ResultSet::wxSQLite3ResultSet(wxSQLite3ResultSet&& other) noexcept { Take(other); }

wxSQLite3ResultSet& wxSQLite3ResultSet::operator=(const wxSQLite3ResultSet& other) {
  if (this != &other) {
    Release();
    Take(const_cast<wxSQLite3ResultSet&>(other));
  }
  return *this;
}

wxSQLite3ResultSet& wxSQLite3ResultSet::operator=(wxSQLite3ResultSet&& other) noexcept {
  if (this != &other) {
    Release();
    Take(other);
  }
  return *this;
}

wxSQLite3ResultSet::~wxSQLite3ResultSet() { Release(); }

// Overwrites the members without finalizing, so an assignment must call Release first. The source
// keeps its column count, but its null m_stmt makes CheckStmt refuse later calls.
void wxSQLite3ResultSet::Take(wxSQLite3ResultSet& other) {
  m_db = other.m_db;
  m_stmt = other.m_stmt;
  m_eof = other.m_eof;
  m_first = other.m_first;
  m_cols = other.m_cols;
  m_ownStmt = other.m_ownStmt;
  other.m_stmt = nullptr;
  other.m_ownStmt = false;
}

// The destructor and the noexcept move assignment must not let an exception out, so a finalize
// error is dropped here. Finalize clears the pointer before it throws, so nothing is finalized
// twice.
void wxSQLite3ResultSet::Release() noexcept {
  try {
    Finalize();
  } catch (...) {
  }
}

void wxSQLite3ResultSet::CheckStmt() const {
  if (!m_stmt) throw wxSQLite3Exception(WXSQLITE_ERROR, "Statement not accessible");
}

void wxSQLite3ResultSet::CheckIndex(int columnIndex) const {
  CheckStmt();
  // With 3 columns the indexes 0 to 2 pass; with none the limit is -1 and every index is refused.
  if (columnIndex < 0 || columnIndex > m_cols - 1) {
    throw wxSQLite3Exception(WXSQLITE_ERROR, "Invalid field index");
  }
}

int wxSQLite3ResultSet::GetColumnCount() const {
  CheckStmt();
  return m_cols;
}

// If two columns share a name, as can happen in a join, the lower index wins.
int wxSQLite3ResultSet::FindColumnIndex(const std::string& columnName) const {
  CheckStmt();
  if (!columnName.empty()) {
    for (int i = 0; i < m_cols; ++i) {
      const char* name = sqlite3_column_name(m_stmt, i);
      if (name && columnName == name) return i;
    }
  }
  throw wxSQLite3Exception(WXSQLITE_ERROR, "Invalid field index");
}

std::string wxSQLite3ResultSet::GetColumnName(int columnIndex) const {
  CheckIndex(columnIndex);
  return TextOrEmpty(sqlite3_column_name(m_stmt, columnIndex));
}

// SQLite knows a declared type only for a column taken straight from a table; an expression such
// as count(*) has none.
std::string wxSQLite3ResultSet::GetDeclaredColumnType(int columnIndex) const {
  CheckIndex(columnIndex);
  return TextOrEmpty(sqlite3_column_decltype(m_stmt, columnIndex));
}

int wxSQLite3ResultSet::GetColumnType(int columnIndex) const {
  CheckIndex(columnIndex);
  return sqlite3_column_type(m_stmt, columnIndex);
}

int wxSQLite3ResultSet::GetColumnType(const std::string& columnName) const {
  return GetColumnType(FindColumnIndex(columnName));
}

// This call and the table and origin lookups below need an SQLite built with
// SQLITE_ENABLE_COLUMN_METADATA.
std::string wxSQLite3ResultSet::GetDatabaseName(int columnIndex) const {
  CheckIndex(columnIndex);
  return TextOrEmpty(sqlite3_column_database_name(m_stmt, columnIndex));
}

std::string wxSQLite3ResultSet::GetTableName(int columnIndex) const {
  CheckIndex(columnIndex);
  return TextOrEmpty(sqlite3_column_table_name(m_stmt, columnIndex));
}

std::string wxSQLite3ResultSet::GetOriginName(int columnIndex) const {
  CheckIndex(columnIndex);
  return TextOrEmpty(sqlite3_column_origin_name(m_stmt, columnIndex));
}

std::string wxSQLite3ResultSet::GetAsString(int columnIndex) const {
  CheckIndex(columnIndex);
  // The text must be fetched before its length: the fetch may convert the value to UTF-8, and the
  // byte count then refers to the converted text. The explicit length keeps embedded NULs.
  const auto* text = sqlite3_column_text(m_stmt, columnIndex);
  const int len = sqlite3_column_bytes(m_stmt, columnIndex);
  return text ? std::string(reinterpret_cast<const char*>(text), len) : std::string();
}

std::string wxSQLite3ResultSet::GetAsString(const std::string& columnName) const {
  return GetAsString(FindColumnIndex(columnName));
}

std::string wxSQLite3ResultSet::GetString(int columnIndex, const std::string& nullValue) const {
  if (IsNull(columnIndex)) return nullValue;
  return GetAsString(columnIndex);
}

std::string wxSQLite3ResultSet::GetString(const std::string& columnName,
                                          const std::string& nullValue) const {
  return GetString(FindColumnIndex(columnName), nullValue);
}

std::string wxSQLite3ResultSet::GetStdString(int columnIndex) const {
  return GetAsString(columnIndex);
}

std::string wxSQLite3ResultSet::GetStdString(const std::string& columnName) const {
  return GetAsString(FindColumnIndex(columnName));
}

// The NULL test comes first because sqlite3_column_int turns NULL into 0, which a caller could not
// tell from a stored 0.
int wxSQLite3ResultSet::GetInt(int columnIndex, int nullValue) const {
  if (IsNull(columnIndex)) return nullValue;
  return sqlite3_column_int(m_stmt, columnIndex);
}

int wxSQLite3ResultSet::GetInt(const std::string& columnName, int nullValue) const {
  return GetInt(FindColumnIndex(columnName), nullValue);
}

int64_t wxSQLite3ResultSet::GetInt64(int columnIndex, int64_t nullValue) const {
  if (IsNull(columnIndex)) return nullValue;
  return sqlite3_column_int64(m_stmt, columnIndex);
}

int64_t wxSQLite3ResultSet::GetInt64(const std::string& columnName, int64_t nullValue) const {
  return GetInt64(FindColumnIndex(columnName), nullValue);
}

double wxSQLite3ResultSet::GetDouble(int columnIndex, double nullValue) const {
  if (IsNull(columnIndex)) return nullValue;
  return sqlite3_column_double(m_stmt, columnIndex);
}

double wxSQLite3ResultSet::GetDouble(const std::string& columnName, double nullValue) const {
  return GetDouble(FindColumnIndex(columnName), nullValue);
}

bool wxSQLite3ResultSet::GetBool(int columnIndex) const {
  if (IsNull(columnIndex)) return false;
  return sqlite3_column_int(m_stmt, columnIndex) != 0;
}

bool wxSQLite3ResultSet::GetBool(const std::string& columnName) const {
  return GetBool(FindColumnIndex(columnName));
}

// The memory belongs to SQLite and must not be freed by the caller. NULL and a blob of length zero
// both give a null pointer with len 0.
const unsigned char* wxSQLite3ResultSet::GetBlob(int columnIndex, int& len) const {
  CheckIndex(columnIndex);
  const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(m_stmt, columnIndex));
  len = sqlite3_column_bytes(m_stmt, columnIndex);
  return blob;
}

const unsigned char* wxSQLite3ResultSet::GetBlob(const std::string& columnName, int& len) const {
  return GetBlob(FindColumnIndex(columnName), len);
}

bool wxSQLite3ResultSet::IsNull(int columnIndex) const {
  return GetColumnType(columnIndex) == SQLITE_NULL;
}

bool wxSQLite3ResultSet::IsNull(const std::string& columnName) const {
  return IsNull(FindColumnIndex(columnName));
}

// Still false while the last row is being read; it turns true when NextRow meets SQLITE_DONE.
bool wxSQLite3ResultSet::Eof() const {
  CheckStmt();
  return m_eof;
}

bool wxSQLite3ResultSet::NextRow() {
  CheckStmt();
  int rc;
  if (m_first) {
    m_first = false;
    // An empty result arrives with m_eof set, so the first call ends the loop without touching the
    // statement.
    rc = m_eof ? SQLITE_DONE : SQLITE_ROW;
  } else {
    rc = sqlite3_step(m_stmt);
  }
  if (rc == SQLITE_DONE) {
    m_eof = true;
    return false;
  }
  if (rc == SQLITE_ROW) return true;
  // The step failed: give up the statement (finalizing it only when it is ours).
  std::string message = TextOrEmpty(sqlite3_errmsg(m_db));
  if (m_ownStmt) {
    // sqlite3_finalize reports the failure of the last step again, so its code and message replace
    // those of the step. With a borrowed statement the step's own code is thrown.
    rc = sqlite3_finalize(m_stmt);
    message = TextOrEmpty(sqlite3_errmsg(m_db));
  }
  m_stmt = nullptr;
  m_ownStmt = false;
  throw wxSQLite3Exception(rc, message);
}

void wxSQLite3ResultSet::Finalize() {
  if (m_stmt && m_ownStmt) {
    const int rc = sqlite3_finalize(m_stmt);
    m_stmt = nullptr;
    m_ownStmt = false;
    if (rc != SQLITE_OK) throw wxSQLite3Exception(rc, TextOrEmpty(sqlite3_errmsg(m_db)));
  }
  m_stmt = nullptr;
}

std::string wxSQLite3ResultSet::GetSQL() const {
  CheckStmt();
  return TextOrEmpty(sqlite3_sql(m_stmt));
}
