// platform/wxsqlite3/callbacks.h: user-defined SQL functions, collations, the authorizer and
// the change hooks of the SQLite class layer.
//
// The caller derives from these classes and hands an object to wxSQLite3Database by pointer;
// the object must outlive its registration. Callbacks run on the thread that runs the
// statement. wxSQLite3FunctionContext is built by the layer for one call of a user function.
#pragma once

#include <cstdint>
#include <string>

struct sqlite3_context;
// SQLite declares its value type this way; repeating the typedef keeps sqlite3.h out of here.
struct Mem;
typedef struct Mem sqlite3_value;

// The arguments and the result of one call of a user-defined SQL function.
class wxSQLite3FunctionContext {
 public:
  int GetArgCount() const { return m_argc; }
  // SQLite's value type of argument i (1 integer, 2 float, 3 text, 4 blob, 5 NULL); 5 when i is
  // out of range.
  int GetArgType(int argIndex) const;
  // True for a NULL argument and for an index out of range.
  bool IsNull(int argIndex) const;
  int GetInt(int argIndex, int nullValue = 0) const;
  int64_t GetInt64(int argIndex, int64_t nullValue = 0) const;
  double GetDouble(int argIndex, double nullValue = 0) const;
  std::string GetString(int argIndex, const std::string& nullValue = "") const;

  void SetResult(const std::string& value);  // copied by SQLite
  void SetResult(const char* value);         // copied by SQLite
  void SetResult(int value);
  void SetResult(int64_t value);
  void SetResult(double value);
  void SetResult(const unsigned char* value, int len);  // copied by SQLite
  void SetResultNull();
  void SetResultZeroBlob(int blobSize);
  // Copies argument i as the result; NULL when i is out of range.
  void SetResultArg(int argIndex);
  void SetResultError(const std::string& errmsg);

  // The number of steps so far in an aggregate function, else 0.
  int GetAggregateCount() const;
  // SQLite's per-call aggregate memory of `len` bytes (zeroed on first use); null outside an
  // aggregate.
  void* GetAggregateStruct(int len);

  // What the layer registers with SQLite; each finds its object through SQLite's user data.
  static void ExecScalarFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv);
  static void ExecAggregateStep(sqlite3_context* ctx, int argc, sqlite3_value** argv);
  static void ExecAggregateFinalize(sqlite3_context* ctx);
  static int ExecAuthorizer(void* func, int type, const char* arg1, const char* arg2,
                            const char* arg3, const char* arg4);
  static int ExecCommitHook(void* hook);
  static void ExecRollbackHook(void* hook);
  static void ExecUpdateHook(void* hook, int type, const char* database, const char* table,
                             long long rowid);

 private:
  wxSQLite3FunctionContext(sqlite3_context* ctx, bool isAggregate, int argc = 0,
                           sqlite3_value** argv = nullptr);
  bool InRange(int argIndex) const { return argIndex >= 0 && argIndex < m_argc; }

  sqlite3_context* m_ctx;
  bool m_isAggregate;
  int m_count = 0;
  int m_argc;
  sqlite3_value** m_argv;
};

// A scalar SQL function: Execute reads the arguments and sets the result.
class wxSQLite3ScalarFunction {
 public:
  virtual ~wxSQLite3ScalarFunction() = default;
  virtual void Execute(wxSQLite3FunctionContext& ctx) = 0;
};

// An aggregate SQL function: Aggregate runs per row, Finalize sets the result. The step
// counter lives in the object and counts every step since the object was made.
class wxSQLite3AggregateFunction {
 public:
  virtual ~wxSQLite3AggregateFunction() = default;
  virtual void Aggregate(wxSQLite3FunctionContext& ctx) = 0;
  virtual void Finalize(wxSQLite3FunctionContext& ctx) = 0;

 private:
  int m_count = 0;
  friend class wxSQLite3FunctionContext;
};

// Decides, per action SQLite is about to compile, whether it is allowed. The value that
// Authorize returns goes back to SQLite as its decision (0 ok, 1 deny, 2 ignore).
class wxSQLite3Authorizer {
 public:
  // SQLite's authorizer action codes.
  enum wxAuthorizationCode {
    wxSQLITE_COPY = 0,
    wxSQLITE_CREATE_INDEX = 1,
    wxSQLITE_CREATE_TABLE = 2,
    wxSQLITE_CREATE_TEMP_INDEX = 3,
    wxSQLITE_CREATE_TEMP_TABLE = 4,
    wxSQLITE_CREATE_TEMP_TRIGGER = 5,
    wxSQLITE_CREATE_TEMP_VIEW = 6,
    wxSQLITE_CREATE_TRIGGER = 7,
    wxSQLITE_CREATE_VIEW = 8,
    wxSQLITE_DELETE = 9,
    wxSQLITE_DROP_INDEX = 10,
    wxSQLITE_DROP_TABLE = 11,
    wxSQLITE_DROP_TEMP_INDEX = 12,
    wxSQLITE_DROP_TEMP_TABLE = 13,
    wxSQLITE_DROP_TEMP_TRIGGER = 14,
    wxSQLITE_DROP_TEMP_VIEW = 15,
    wxSQLITE_DROP_TRIGGER = 16,
    wxSQLITE_DROP_VIEW = 17,
    wxSQLITE_INSERT = 18,
    wxSQLITE_PRAGMA = 19,
    wxSQLITE_READ = 20,
    wxSQLITE_SELECT = 21,
    wxSQLITE_TRANSACTION = 22,
    wxSQLITE_UPDATE = 23,
    wxSQLITE_ATTACH = 24,
    wxSQLITE_DETACH = 25,
    wxSQLITE_ALTER_TABLE = 26,
    wxSQLITE_REINDEX = 27,
    wxSQLITE_ANALYZE = 28,
    wxSQLITE_CREATE_VTABLE = 29,
    wxSQLITE_DROP_VTABLE = 30,
    wxSQLITE_FUNCTION = 31
  };
  virtual ~wxSQLite3Authorizer() = default;
  // Texts SQLite does not give are passed as the empty text.
  virtual int Authorize(wxAuthorizationCode type, const std::string& arg1, const std::string& arg2,
                        const std::string& arg3, const std::string& arg4) = 0;
  // "SQLITE_COPY" ... "SQLITE_FUNCTION", else "Unknown".
  static std::string AuthorizationCodeToString(int type);
};

// Commit, rollback and row-change notifications of a connection.
class wxSQLite3Hook {
 public:
  enum wxUpdateType { wxSQLITE_DELETE = 9, wxSQLITE_INSERT = 18, wxSQLITE_UPDATE = 23 };
  virtual ~wxSQLite3Hook() = default;
  // Returning true turns the commit into a rollback.
  virtual bool CommitCallback() { return false; }
  virtual void RollbackCallback() {}
  virtual void UpdateCallback(wxUpdateType /*type*/, const std::string& /*database*/,
                              const std::string& /*table*/, int64_t /*rowid*/) {}
};

// A text ordering for COLLATE clauses.
class wxSQLite3Collation {
 public:
  virtual ~wxSQLite3Collation() = default;
  // Negative, zero or positive; byte-wise by default.
  virtual int Compare(const std::string& text1, const std::string& text2) {
    return text1.compare(text2);
  }
};
