#include "platform/wxsqlite3/callbacks.h"

#include <sqlite3.h>

#include <array>

wxSQLite3FunctionContext::wxSQLite3FunctionContext(sqlite3_context* ctx, bool isAggregate, int argc,
                                                   sqlite3_value** argv)
    : m_ctx(ctx), m_isAggregate(isAggregate), m_argc(argc), m_argv(argv) {}

int wxSQLite3FunctionContext::GetArgType(int argIndex) const {
  return InRange(argIndex) ? sqlite3_value_type(m_argv[argIndex]) : SQLITE_NULL;
}

bool wxSQLite3FunctionContext::IsNull(int argIndex) const {
  return GetArgType(argIndex) == SQLITE_NULL;
}

int wxSQLite3FunctionContext::GetInt(int argIndex, int nullValue) const {
  return IsNull(argIndex) ? nullValue : sqlite3_value_int(m_argv[argIndex]);
}

int64_t wxSQLite3FunctionContext::GetInt64(int argIndex, int64_t nullValue) const {
  return IsNull(argIndex) ? nullValue : sqlite3_value_int64(m_argv[argIndex]);
}

double wxSQLite3FunctionContext::GetDouble(int argIndex, double nullValue) const {
  return IsNull(argIndex) ? nullValue : sqlite3_value_double(m_argv[argIndex]);
}

std::string wxSQLite3FunctionContext::GetString(int argIndex, const std::string& nullValue) const {
  if (IsNull(argIndex)) return nullValue;
  const auto* text = sqlite3_value_text(m_argv[argIndex]);
  const int len = sqlite3_value_bytes(m_argv[argIndex]);
  return text ? std::string(reinterpret_cast<const char*>(text), len) : std::string();
}

void wxSQLite3FunctionContext::SetResult(const std::string& value) {
  sqlite3_result_text(m_ctx, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}

void wxSQLite3FunctionContext::SetResult(const char* value) {
  sqlite3_result_text(m_ctx, value, -1, SQLITE_TRANSIENT);
}

void wxSQLite3FunctionContext::SetResult(int value) { sqlite3_result_int(m_ctx, value); }

void wxSQLite3FunctionContext::SetResult(int64_t value) { sqlite3_result_int64(m_ctx, value); }

void wxSQLite3FunctionContext::SetResult(double value) { sqlite3_result_double(m_ctx, value); }

void wxSQLite3FunctionContext::SetResult(const unsigned char* value, int len) {
  sqlite3_result_blob(m_ctx, value, len, SQLITE_TRANSIENT);
}

void wxSQLite3FunctionContext::SetResultNull() { sqlite3_result_null(m_ctx); }

void wxSQLite3FunctionContext::SetResultZeroBlob(int blobSize) {
  sqlite3_result_zeroblob(m_ctx, blobSize);
}

void wxSQLite3FunctionContext::SetResultArg(int argIndex) {
  if (InRange(argIndex)) {
    sqlite3_result_value(m_ctx, m_argv[argIndex]);
  } else {
    sqlite3_result_null(m_ctx);
  }
}

void wxSQLite3FunctionContext::SetResultError(const std::string& errmsg) {
  sqlite3_result_error(m_ctx, errmsg.data(), static_cast<int>(errmsg.size()));
}

int wxSQLite3FunctionContext::GetAggregateCount() const { return m_isAggregate ? m_count : 0; }

void* wxSQLite3FunctionContext::GetAggregateStruct(int len) {
  return m_isAggregate ? sqlite3_aggregate_context(m_ctx, len) : nullptr;
}

void wxSQLite3FunctionContext::ExecScalarFunction(sqlite3_context* ctx, int argc,
                                                  sqlite3_value** argv) {
  wxSQLite3FunctionContext context(ctx, false, argc, argv);
  static_cast<wxSQLite3ScalarFunction*>(sqlite3_user_data(ctx))->Execute(context);
}

void wxSQLite3FunctionContext::ExecAggregateStep(sqlite3_context* ctx, int argc,
                                                 sqlite3_value** argv) {
  auto* func = static_cast<wxSQLite3AggregateFunction*>(sqlite3_user_data(ctx));
  func->m_count++;
  wxSQLite3FunctionContext context(ctx, true, argc, argv);
  context.m_count = func->m_count;
  func->Aggregate(context);
}

void wxSQLite3FunctionContext::ExecAggregateFinalize(sqlite3_context* ctx) {
  auto* func = static_cast<wxSQLite3AggregateFunction*>(sqlite3_user_data(ctx));
  wxSQLite3FunctionContext context(ctx, true);
  context.m_count = func->m_count;
  func->Finalize(context);
}

int wxSQLite3FunctionContext::ExecAuthorizer(void* func, int type, const char* arg1,
                                             const char* arg2, const char* arg3, const char* arg4) {
  auto text = [](const char* s) { return s ? std::string(s) : std::string(); };
  return static_cast<wxSQLite3Authorizer*>(func)->Authorize(
      static_cast<wxSQLite3Authorizer::wxAuthorizationCode>(type), text(arg1), text(arg2),
      text(arg3), text(arg4));
}

int wxSQLite3FunctionContext::ExecCommitHook(void* hook) {
  return static_cast<wxSQLite3Hook*>(hook)->CommitCallback() ? 1 : 0;
}

void wxSQLite3FunctionContext::ExecRollbackHook(void* hook) {
  static_cast<wxSQLite3Hook*>(hook)->RollbackCallback();
}

void wxSQLite3FunctionContext::ExecUpdateHook(void* hook, int type, const char* database,
                                              const char* table, long long rowid) {
  static_cast<wxSQLite3Hook*>(hook)->UpdateCallback(static_cast<wxSQLite3Hook::wxUpdateType>(type),
                                                    database ? database : "", table ? table : "",
                                                    rowid);
}

std::string wxSQLite3Authorizer::AuthorizationCodeToString(int type) {
  static constexpr std::array<const char*, 32> kNames = {"SQLITE_COPY",
                                                         "SQLITE_CREATE_INDEX",
                                                         "SQLITE_CREATE_TABLE",
                                                         "SQLITE_CREATE_TEMP_INDEX",
                                                         "SQLITE_CREATE_TEMP_TABLE",
                                                         "SQLITE_CREATE_TEMP_TRIGGER",
                                                         "SQLITE_CREATE_TEMP_VIEW",
                                                         "SQLITE_CREATE_TRIGGER",
                                                         "SQLITE_CREATE_VIEW",
                                                         "SQLITE_DELETE",
                                                         "SQLITE_DROP_INDEX",
                                                         "SQLITE_DROP_TABLE",
                                                         "SQLITE_DROP_TEMP_INDEX",
                                                         "SQLITE_DROP_TEMP_TABLE",
                                                         "SQLITE_DROP_TEMP_TRIGGER",
                                                         "SQLITE_DROP_TEMP_VIEW",
                                                         "SQLITE_DROP_TRIGGER",
                                                         "SQLITE_DROP_VIEW",
                                                         "SQLITE_INSERT",
                                                         "SQLITE_PRAGMA",
                                                         "SQLITE_READ",
                                                         "SQLITE_SELECT",
                                                         "SQLITE_TRANSACTION",
                                                         "SQLITE_UPDATE",
                                                         "SQLITE_ATTACH",
                                                         "SQLITE_DETACH",
                                                         "SQLITE_ALTER_TABLE",
                                                         "SQLITE_REINDEX",
                                                         "SQLITE_ANALYZE",
                                                         "SQLITE_CREATE_VTABLE",
                                                         "SQLITE_DROP_VTABLE",
                                                         "SQLITE_FUNCTION"};
  if (type >= 0 && type < static_cast<int>(kNames.size())) return kNames[type];
  return "Unknown";
}
