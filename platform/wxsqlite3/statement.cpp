/*
 * Binds and runs one prepared SQLite statement and finalizes it when the object goes. Apart from
 * Finalize, the public operations check the statement first, and SQLite's error codes become
 * wxSQLite3Exception. The cycle is bind, execute, reset: ExecuteUpdate resets by itself, while
 * after a successful ExecuteQuery the caller must call Reset, since SQLite refuses to bind to a
 * statement that was stepped and not reset. Bound values survive a reset.
 */
#include "platform/wxsqlite3/statement.h"

#include <sqlite3.h>

#include "platform/wxsqlite3/exception.h"
#include "platform/wxsqlite3/text_util.h"

using wxsqlite3_internal::TextOrEmpty;

wxSQLite3Statement::wxSQLite3Statement() = default;

wxSQLite3Statement::wxSQLite3Statement(sqlite3* db, sqlite3_stmt* stmt) : m_db(db), m_stmt(stmt) {}

wxSQLite3Statement::wxSQLite3Statement(const wxSQLite3Statement& other)
    : m_db(other.m_db), m_stmt(other.m_stmt) {
  const_cast<wxSQLite3Statement&>(other).m_stmt = nullptr;
}

wxSQLite3Statement::wxSQLite3Statement(wxSQLite3Statement&& other) noexcept
    : m_db(other.m_db), m_stmt(other.m_stmt) {
  other.m_stmt = nullptr;
}

wxSQLite3Statement& wxSQLite3Statement::operator=(const wxSQLite3Statement& other) {
  // Without the self-check, Release would finalize the very statement about to be taken over.
  if (this != &other) {
    Release();
    m_db = other.m_db;
    m_stmt = other.m_stmt;
    const_cast<wxSQLite3Statement&>(other).m_stmt = nullptr;
  }
  return *this;
}

wxSQLite3Statement& wxSQLite3Statement::operator=(wxSQLite3Statement&& other) noexcept {
  if (this != &other) {
    Release();
    m_db = other.m_db;
    m_stmt = other.m_stmt;
    other.m_stmt = nullptr;
  }
  return *this;
}

wxSQLite3Statement::~wxSQLite3Statement() { Release(); }

// Drops a finalize error, which must not leave the destructor or the noexcept move assignment.
void wxSQLite3Statement::Release() noexcept {
  try {
    Finalize();
  } catch (...) {
  }
}

// A finalized or moved-from statement keeps its m_db, so it passes here and is stopped by
// CheckStmt.
void wxSQLite3Statement::CheckDatabase() const {
  if (!m_db) throw wxSQLite3Exception(WXSQLITE_ERROR, "No Database opened");
}

void wxSQLite3Statement::CheckStmt() const {
  if (!m_stmt) throw wxSQLite3Exception(WXSQLITE_ERROR, "Statement not accessible");
}

void wxSQLite3Statement::ThrowBindError(int rc, const char* text) const {
  if (rc != SQLITE_OK) throw wxSQLite3Exception(rc, text);
}

int wxSQLite3Statement::ExecuteUpdate() {
  CheckDatabase();
  CheckStmt();
  int rc = sqlite3_step(m_stmt);
  if (rc == SQLITE_DONE) {
    const int changes = sqlite3_changes(m_db);
    rc = sqlite3_reset(m_stmt);
    if (rc != SQLITE_OK) throw wxSQLite3Exception(rc, TextOrEmpty(sqlite3_errmsg(m_db)));
    return changes;
  }
  // sqlite3_reset returns the code of the failed step, so a duplicate in a UNIQUE column throws
  // 2067, and the statement can be bound and run again.
  rc = sqlite3_reset(m_stmt);
  throw wxSQLite3Exception(rc, TextOrEmpty(sqlite3_errmsg(m_db)));
}

wxSQLite3ResultSet wxSQLite3Statement::ExecuteQuery() {
  CheckDatabase();
  CheckStmt();
  int rc = sqlite3_step(m_stmt);
  // The flags mean: at the end or not, first step not yet handed out, statement not owned. The
  // result set shares m_stmt and must not be used once this object has finalized it.
  if (rc == SQLITE_DONE) return wxSQLite3ResultSet(m_db, m_stmt, true, true, false);
  if (rc == SQLITE_ROW) return wxSQLite3ResultSet(m_db, m_stmt, false, true, false);
  rc = sqlite3_reset(m_stmt);
  throw wxSQLite3Exception(rc, TextOrEmpty(sqlite3_errmsg(m_db)));
}

int wxSQLite3Statement::GetParamCount() const {
  CheckStmt();
  return sqlite3_bind_parameter_count(m_stmt);
}

// The name includes its prefix, as in ":name". An unknown name gives 0, which is no valid index,
// so binding to it fails with SQLITE_RANGE.
int wxSQLite3Statement::GetParamIndex(const std::string& paramName) const {
  CheckStmt();
  return sqlite3_bind_parameter_index(m_stmt, paramName.c_str());
}

std::string wxSQLite3Statement::GetParamName(int paramIndex) const {
  CheckStmt();
  return TextOrEmpty(sqlite3_bind_parameter_name(m_stmt, paramIndex));
}

void wxSQLite3Statement::Bind(int paramIndex, const std::string& stringValue) {
  Bind(paramIndex, stringValue.c_str());
}

void wxSQLite3Statement::Bind(int paramIndex, const char* stringValue) {
  CheckStmt();
  // Length -1 makes SQLite measure the text itself, and SQLITE_TRANSIENT makes it copy the text
  // before the call returns, so the caller may then change or free it. A null pointer binds NULL.
  ThrowBindError(sqlite3_bind_text(m_stmt, paramIndex, stringValue, -1, SQLITE_TRANSIENT),
                 "Error binding string param");
}

void wxSQLite3Statement::Bind(int paramIndex, int intValue) {
  CheckStmt();
  ThrowBindError(sqlite3_bind_int(m_stmt, paramIndex, intValue), "Error binding int param");
}

void wxSQLite3Statement::Bind(int paramIndex, int64_t int64Value) {
  CheckStmt();
  ThrowBindError(sqlite3_bind_int64(m_stmt, paramIndex, int64Value), "Error binding int64 param");
}

void wxSQLite3Statement::Bind(int paramIndex, double doubleValue) {
  CheckStmt();
  ThrowBindError(sqlite3_bind_double(m_stmt, paramIndex, doubleValue),
                 "Error binding double param");
}

void wxSQLite3Statement::Bind(int paramIndex, const unsigned char* blobValue, int blobLen) {
  CheckStmt();
  ThrowBindError(sqlite3_bind_blob(m_stmt, paramIndex, blobValue, blobLen, SQLITE_TRANSIENT),
                 "Error binding blob param");
}

void wxSQLite3Statement::BindBool(int paramIndex, bool value) { Bind(paramIndex, value ? 1 : 0); }

void wxSQLite3Statement::BindNull(int paramIndex) {
  CheckStmt();
  ThrowBindError(sqlite3_bind_null(m_stmt, paramIndex), "Error binding NULL param");
}

void wxSQLite3Statement::BindZeroBlob(int paramIndex, int blobSize) {
  CheckStmt();
  ThrowBindError(sqlite3_bind_zeroblob(m_stmt, paramIndex, blobSize),
                 "Error binding zero blob param");
}

void wxSQLite3Statement::ClearBindings() {
  CheckStmt();
  const int count = sqlite3_bind_parameter_count(m_stmt);
  for (int i = 1; i <= count; ++i) BindNull(i);
}

std::string wxSQLite3Statement::GetSQL() const {
  CheckStmt();
  return TextOrEmpty(sqlite3_sql(m_stmt));
}

// Throws the failure of the last step, if there was one, although the reset itself has been done.
void wxSQLite3Statement::Reset() {
  CheckStmt();
  const int rc = sqlite3_reset(m_stmt);
  if (rc != SQLITE_OK) throw wxSQLite3Exception(rc, TextOrEmpty(sqlite3_errmsg(m_db)));
}

void wxSQLite3Statement::Finalize() {
  if (!m_stmt) return;
  const int rc = sqlite3_finalize(m_stmt);
  // Cleared before the throw, so the destructor does not finalize the same pointer again.
  m_stmt = nullptr;
  if (rc != SQLITE_OK) throw wxSQLite3Exception(rc, TextOrEmpty(sqlite3_errmsg(m_db)));
}
