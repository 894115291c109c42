// platform/wxsqlite3/exception.h: the one error type of the SQLite class layer.
//
// Every failure of the layer is thrown as a wxSQLite3Exception. It carries SQLite's full
// (extended) result code, or WXSQLITE_ERROR (1000) for misuse found by the layer itself, and a
// message built once as "<code name>[]: <text>", e.g. "SQLITE_ERROR[]: no such table: T".
#pragma once

#include <string>

// The layer's own result code for misuse detected by the wrapper (no connection, no statement,
// bad index, ...).
inline constexpr int WXSQLITE_ERROR = 1000;

class wxSQLite3Exception {
 public:
  wxSQLite3Exception(int errorCode, const std::string& errorMsg);
  wxSQLite3Exception(const wxSQLite3Exception& other) = default;
  wxSQLite3Exception& operator=(const wxSQLite3Exception& other) = default;
  virtual ~wxSQLite3Exception();

  // SQLite's primary result code (the low eight bits of the full code). The layer's own code
  // WXSQLITE_ERROR is returned as it is: masking it would turn it into a meaningless 232.
  int GetErrorCode() const;
  // The full code as thrown: an extended SQLite code, or WXSQLITE_ERROR.
  int GetExtendedErrorCode() const { return m_errorCode; }
  const std::string& GetMessage() const { return m_errorMessage; }

  // SQLite's name of a result code ("SQLITE_BUSY", "SQLITE_IOERR_READ", "WXSQLITE_ERROR"), or
  // "UNKNOWN_ERROR".
  static std::string ErrorCodeAsString(int errorCode);

 private:
  int m_errorCode;
  std::string m_errorMessage;
};
