#include "platform/wxsqlite3/database.h"

#include <sqlite3.h>

#include <array>
#include <cstdlib>

#include "platform/wxsqlite3/exception.h"
#include "platform/wxsqlite3/text_util.h"

using wxsqlite3_internal::TextOrEmpty;

bool wxSQLite3Database::ms_sharedCacheEnabled = false;
const bool wxSQLite3Database::ms_hasEncryptionSupport = true;
const bool wxSQLite3Database::ms_hasMetaDataSupport = true;
const bool wxSQLite3Database::ms_hasLoadExtSupport = true;
const bool wxSQLite3Database::ms_hasIncrementalBlobSupport = true;

namespace {

// Selects AES-128 for the page codec; must run right after the key is given, before the first
// page is read or written.
constexpr const char* kSelectCipher = "PRAGMA cipher = 'aes-128-cbc';";

// "name" with embedded double quotes doubled: an SQL identifier that cannot end early.
std::string QuoteIdentifier(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

}  // namespace

wxSQLite3Database::wxSQLite3Database() = default;

wxSQLite3Database::~wxSQLite3Database() { Close(); }

void wxSQLite3Database::CheckDatabase() const {
  if (!m_db) throw wxSQLite3Exception(WXSQLITE_ERROR, "No Database opened");
}

void wxSQLite3Database::ThrowLastError(int rc) const {
  throw wxSQLite3Exception(rc, TextOrEmpty(sqlite3_errmsg(m_db)));
}

void wxSQLite3Database::Open(const std::string& fileName, const std::string& key) {
  Close();
  sqlite3* db = nullptr;
  int rc = sqlite3_open(fileName.c_str(), &db);
  m_db = db;
  auto fail = [this](int code) {
    const std::string message = TextOrEmpty(sqlite3_errmsg(m_db));
    Close();
    throw wxSQLite3Exception(code, message);
  };
  if (rc != SQLITE_OK) fail(rc);
  rc = sqlite3_extended_result_codes(m_db, 1);
  if (rc != SQLITE_OK) fail(rc);
  if (!key.empty()) {
    rc = sqlite3_key(m_db, key.data(), static_cast<int>(key.size()));
    if (rc != SQLITE_OK) fail(rc);
    rc = sqlite3_exec(m_db, kSelectCipher, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(rc);
    m_isEncrypted = true;
  }
  sqlite3_busy_timeout(m_db, m_busyTimeoutMs);
}

void wxSQLite3Database::Close() {
  if (m_db) {
    // close_v2 lets statements that are still alive be finalized later; the handle is ours no
    // more either way.
    sqlite3_close_v2(m_db);
    m_db = nullptr;
  }
  m_isEncrypted = false;
}

void wxSQLite3Database::ReKey(const std::string& newKey) {
  CheckDatabase();
  if (!m_isEncrypted && !newKey.empty()) {
    // The codec silently ignores a new key for a file opened without one; the data would stay
    // in the clear while the caller believes it encrypted.
    throw wxSQLite3Exception(WXSQLITE_ERROR, "ReKey of an unencrypted database is not supported");
  }
  const int rc = sqlite3_rekey(m_db, newKey.data(), static_cast<int>(newKey.size()));
  if (rc != SQLITE_OK) ThrowLastError(rc);
}

void wxSQLite3Database::SetBusyTimeout(int milliSeconds) {
  CheckDatabase();
  m_busyTimeoutMs = milliSeconds;
  sqlite3_busy_timeout(m_db, m_busyTimeoutMs);
}

int wxSQLite3Database::ExecuteUpdate(const std::string& sql) { return ExecuteUpdate(sql.c_str()); }

int wxSQLite3Database::ExecuteUpdate(const wxSQLite3StatementBuffer& sql) {
  return ExecuteUpdate(static_cast<const char*>(sql));
}

int wxSQLite3Database::ExecuteUpdate(const char* sql) {
  CheckDatabase();
  char* error = nullptr;
  const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &error);
  if (rc == SQLITE_OK) return sqlite3_changes(m_db);
  const std::string message = error ? error : TextOrEmpty(sqlite3_errmsg(m_db));
  sqlite3_free(error);
  throw wxSQLite3Exception(rc, message);
}

void* wxSQLite3Database::Prepare(const char* sql) {
  CheckDatabase();
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) ThrowLastError(rc);
  if (!stmt) {
    // Only white space or a comment: nothing to run.
    throw wxSQLite3Exception(SQLITE_MISUSE, "not an SQL statement");
  }
  return stmt;
}

wxSQLite3ResultSet wxSQLite3Database::ExecuteQuery(const std::string& sql) {
  return ExecuteQuery(sql.c_str());
}

wxSQLite3ResultSet wxSQLite3Database::ExecuteQuery(const wxSQLite3StatementBuffer& sql) {
  return ExecuteQuery(static_cast<const char*>(sql));
}

wxSQLite3ResultSet wxSQLite3Database::ExecuteQuery(const char* sql) {
  auto* stmt = static_cast<sqlite3_stmt*>(Prepare(sql));
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE) return wxSQLite3ResultSet(m_db, stmt, true, true, true);
  if (rc == SQLITE_ROW) return wxSQLite3ResultSet(m_db, stmt, false, true, true);
  rc = sqlite3_finalize(stmt);
  ThrowLastError(rc);
}

int wxSQLite3Database::ExecuteScalar(const std::string& sql) { return ExecuteScalar(sql.c_str()); }

int wxSQLite3Database::ExecuteScalar(const wxSQLite3StatementBuffer& sql) {
  return ExecuteScalar(static_cast<const char*>(sql));
}

int wxSQLite3Database::ExecuteScalar(const char* sql) {
  wxSQLite3ResultSet resultSet = ExecuteQuery(sql);
  if (resultSet.Eof() || resultSet.GetColumnCount() < 1) {
    throw wxSQLite3Exception(WXSQLITE_ERROR, "Invalid scalar query");
  }
  return std::atoi(resultSet.GetAsString(0).c_str());
}

wxSQLite3Table wxSQLite3Database::GetTable(const std::string& sql) { return GetTable(sql.c_str()); }

wxSQLite3Table wxSQLite3Database::GetTable(const wxSQLite3StatementBuffer& sql) {
  return GetTable(static_cast<const char*>(sql));
}

wxSQLite3Table wxSQLite3Database::GetTable(const char* sql) {
  CheckDatabase();
  char** results = nullptr;
  int rows = 0;
  int cols = 0;
  char* error = nullptr;
  const int rc = sqlite3_get_table(m_db, sql, &results, &rows, &cols, &error);
  if (rc != SQLITE_OK) {
    const std::string message = error ? error : TextOrEmpty(sqlite3_errmsg(m_db));
    sqlite3_free(error);
    if (results) sqlite3_free_table(results);
    throw wxSQLite3Exception(rc, message);
  }
  return wxSQLite3Table(results, rows, cols);
}

wxSQLite3Statement wxSQLite3Database::PrepareStatement(const std::string& sql) {
  return PrepareStatement(sql.c_str());
}

wxSQLite3Statement wxSQLite3Database::PrepareStatement(const wxSQLite3StatementBuffer& sql) {
  return PrepareStatement(static_cast<const char*>(sql));
}

wxSQLite3Statement wxSQLite3Database::PrepareStatement(const char* sql) {
  return wxSQLite3Statement(m_db, static_cast<sqlite3_stmt*>(Prepare(sql)));
}

bool wxSQLite3Database::CheckSyntax(const std::string& sql) const {
  return CheckSyntax(sql.c_str());
}

bool wxSQLite3Database::CheckSyntax(const wxSQLite3StatementBuffer& sql) const {
  return CheckSyntax(static_cast<const char*>(sql));
}

bool wxSQLite3Database::CheckSyntax(const char* sql) const {
  return sql && sqlite3_complete(sql) != 0;
}

bool wxSQLite3Database::TableExists(const std::string& tableName, const std::string& databaseName) {
  CheckDatabase();
  // The database name is an identifier, never spliced in as raw SQL.
  const std::string sql =
      databaseName.empty()
          ? std::string("select count(*) from sqlite_master where type='table' and name like ?")
          : "select count(*) from " + QuoteIdentifier(databaseName) +
                ".sqlite_master where type='table' and name like ?";
  wxSQLite3Statement stmt = PrepareStatement(sql);
  stmt.Bind(1, tableName);
  wxSQLite3ResultSet resultSet = stmt.ExecuteQuery();
  return std::atoi(resultSet.GetStdString(0).c_str()) > 0;
}

void wxSQLite3Database::GetMetaData(const std::string& databaseName, const std::string& tableName,
                                    const std::string& columnName, std::string* dataType,
                                    std::string* collation, bool* notNull, bool* primaryKey,
                                    bool* autoIncrement) {
  CheckDatabase();
  const char* type = nullptr;
  const char* sequence = nullptr;
  int isNotNull = 0;
  int isPrimaryKey = 0;
  int isAutoIncrement = 0;
  const int rc = sqlite3_table_column_metadata(
      m_db, databaseName.empty() ? nullptr : databaseName.c_str(), tableName.c_str(),
      columnName.c_str(), &type, &sequence, &isNotNull, &isPrimaryKey, &isAutoIncrement);
  if (rc != SQLITE_OK) ThrowLastError(rc);
  if (dataType) *dataType = TextOrEmpty(type);
  if (collation) *collation = TextOrEmpty(sequence);
  if (notNull) *notNull = isNotNull != 0;
  if (primaryKey) *primaryKey = isPrimaryKey != 0;
  if (autoIncrement) *autoIncrement = isAutoIncrement != 0;
}

int64_t wxSQLite3Database::GetLastRowId() {
  CheckDatabase();
  return sqlite3_last_insert_rowid(m_db);
}

bool wxSQLite3Database::GetAutoCommit() {
  CheckDatabase();
  return sqlite3_get_autocommit(m_db) != 0;
}

void wxSQLite3Database::Interrupt() {
  CheckDatabase();
  sqlite3_interrupt(m_db);
}

void wxSQLite3Database::Begin(wxSQLite3TransactionType transactionType) {
  switch (transactionType) {
    case WXSQLITE_TRANSACTION_DEFERRED:
      ExecuteUpdate("begin deferred transaction");
      break;
    case WXSQLITE_TRANSACTION_IMMEDIATE:
      ExecuteUpdate("begin immediate transaction");
      break;
    case WXSQLITE_TRANSACTION_EXCLUSIVE:
      ExecuteUpdate("begin exclusive transaction");
      break;
    default:
      ExecuteUpdate("begin transaction");
      break;
  }
}

void wxSQLite3Database::Commit() { ExecuteUpdate("commit transaction"); }

void wxSQLite3Database::Rollback() { ExecuteUpdate("rollback transaction"); }

bool wxSQLite3Database::CreateFunction(const std::string& name, int argCount,
                                       wxSQLite3ScalarFunction& function) {
  CheckDatabase();
  return sqlite3_create_function(m_db, name.c_str(), argCount, SQLITE_UTF8, &function,
                                 &wxSQLite3FunctionContext::ExecScalarFunction, nullptr,
                                 nullptr) == SQLITE_OK;
}

bool wxSQLite3Database::CreateFunction(const std::string& name, int argCount,
                                       wxSQLite3AggregateFunction& function) {
  CheckDatabase();
  return sqlite3_create_function(m_db, name.c_str(), argCount, SQLITE_UTF8, &function, nullptr,
                                 &wxSQLite3FunctionContext::ExecAggregateStep,
                                 &wxSQLite3FunctionContext::ExecAggregateFinalize) == SQLITE_OK;
}

bool wxSQLite3Database::SetAuthorizer(wxSQLite3Authorizer& authorizer) {
  CheckDatabase();
  return sqlite3_set_authorizer(m_db, &wxSQLite3FunctionContext::ExecAuthorizer, &authorizer) ==
         SQLITE_OK;
}

void wxSQLite3Database::SetCommitHook(wxSQLite3Hook* commitHook) {
  CheckDatabase();
  sqlite3_commit_hook(m_db, commitHook ? &wxSQLite3FunctionContext::ExecCommitHook : nullptr,
                      commitHook);
}

void wxSQLite3Database::SetRollbackHook(wxSQLite3Hook* rollbackHook) {
  CheckDatabase();
  sqlite3_rollback_hook(m_db, rollbackHook ? &wxSQLite3FunctionContext::ExecRollbackHook : nullptr,
                        rollbackHook);
}

void wxSQLite3Database::SetUpdateHook(wxSQLite3Hook* updateHook) {
  CheckDatabase();
  sqlite3_update_hook(m_db, updateHook ? &wxSQLite3FunctionContext::ExecUpdateHook : nullptr,
                      updateHook);
}

void wxSQLite3Database::SetCollation(const std::string& name, wxSQLite3Collation* collation) {
  CheckDatabase();
  const int rc = sqlite3_create_collation(m_db, name.c_str(), SQLITE_UTF8, collation,
                                          collation ? &ExecComparisonWithCollation : nullptr);
  if (rc != SQLITE_OK) ThrowLastError(rc);
}

void wxSQLite3Database::SetCollationNeededCallback() {
  CheckDatabase();
  const int rc = sqlite3_collation_needed(m_db, this, &ExecCollationNeeded);
  if (rc != SQLITE_OK) ThrowLastError(rc);
}

int wxSQLite3Database::ExecComparisonWithCollation(void* collation, int len1, const void* text1,
                                                   int len2, const void* text2) {
  return static_cast<wxSQLite3Collation*>(collation)->Compare(
      std::string(static_cast<const char*>(text1), len1),
      std::string(static_cast<const char*>(text2), len2));
}

void wxSQLite3Database::ExecCollationNeeded(void* db, sqlite3* /*handle*/, int /*textRep*/,
                                            const char* name) {
  static_cast<wxSQLite3Database*>(db)->SetNeededCollation(TextOrEmpty(name));
}

int wxSQLite3Database::GetLimit(wxSQLite3LimitType id) { return SetLimit(id, -1); }

int wxSQLite3Database::SetLimit(wxSQLite3LimitType id, int newValue) {
  CheckDatabase();
  if (id < WXSQLITE_LIMIT_LENGTH || id > WXSQLITE_LIMIT_VARIABLE_NUMBER) return -1;
  return sqlite3_limit(m_db, id, newValue);
}

std::string wxSQLite3Database::LimitTypeToString(wxSQLite3LimitType type) {
  static constexpr std::array<const char*, 10> kNames = {"SQLITE_LIMIT_LENGTH",
                                                         "SQLITE_LIMIT_SQL_LENGTH",
                                                         "SQLITE_LIMIT_COLUMN",
                                                         "SQLITE_LIMIT_EXPR_DEPTH",
                                                         "SQLITE_LIMIT_COMPOUND_SELECT",
                                                         "SQLITE_LIMIT_VDBE_OP",
                                                         "SQLITE_LIMIT_FUNCTION_ARG",
                                                         "SQLITE_LIMIT_ATTACHED",
                                                         "SQLITE_LIMIT_LIKE_PATTERN_LENGTH",
                                                         "SQLITE_LIMIT_VARIABLE_NUMBER"};
  const int i = static_cast<int>(type);
  if (i >= 0 && i < static_cast<int>(kNames.size())) return kNames[i];
  return "Unknown";
}

void wxSQLite3Database::LoadExtension(const std::string& fileName, const std::string& entryPoint) {
  CheckDatabase();
  const int rc = sqlite3_load_extension(m_db, fileName.c_str(),
                                        entryPoint.empty() ? nullptr : entryPoint.c_str(), nullptr);
  if (rc != SQLITE_OK) ThrowLastError(rc);
}

void wxSQLite3Database::EnableLoadExtension(bool enable) {
  CheckDatabase();
  const int rc = sqlite3_enable_load_extension(m_db, enable ? 1 : 0);
  if (rc != SQLITE_OK) ThrowLastError(rc);
}

void wxSQLite3Database::InitializeSQLite() {
  const int rc = sqlite3_initialize();
  if (rc != SQLITE_OK) throw wxSQLite3Exception(rc, "Initialization of SQLite failed");
}

void wxSQLite3Database::ShutdownSQLite() {
  const int rc = sqlite3_shutdown();
  if (rc != SQLITE_OK) throw wxSQLite3Exception(rc, "Shutdown of SQLite failed");
}

void wxSQLite3Database::SetSharedCache(bool enable) {
  const int rc = sqlite3_enable_shared_cache(enable ? 1 : 0);
  if (rc != SQLITE_OK) throw wxSQLite3Exception(rc, "Setting SQLite shared cache mode failed");
  ms_sharedCacheEnabled = enable;
}

std::string wxSQLite3Database::GetVersion() { return sqlite3_libversion(); }
