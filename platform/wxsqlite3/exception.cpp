/*
 * Turns an SQLite result code and a text into an exception whose message starts with the code's
 * symbolic name. The code is stored whole; the primary code is extracted on request, while the
 * name lookup works on the full value.
 */
#include "platform/wxsqlite3/exception.h"

#include <array>

// The message is built once here: code 1 with "no such table: T" gives "SQLITE_ERROR[]: no such
// table: T".
wxSQLite3Exception::wxSQLite3Exception(int errorCode, const std::string& errorMsg)
    : m_errorCode(errorCode), m_errorMessage(ErrorCodeAsString(errorCode) + "[]: " + errorMsg) {}

wxSQLite3Exception::~wxSQLite3Exception() = default;

int wxSQLite3Exception::GetErrorCode() const {
  // The low byte of an SQLite code is the primary code, so 266 gives 10. WXSQLITE_ERROR is not an
  // SQLite code and is returned unmasked.
  return m_errorCode == WXSQLITE_ERROR ? m_errorCode : (m_errorCode & 0xff);
}

std::string wxSQLite3Exception::ErrorCodeAsString(int errorCode) {
  // The index is the code itself, so the order must not change.
  static constexpr std::array<const char*, 27> kPrimary = {
      "SQLITE_OK",       "SQLITE_ERROR",     "SQLITE_INTERNAL", "SQLITE_PERM",
      "SQLITE_ABORT",    "SQLITE_BUSY",      "SQLITE_LOCKED",   "SQLITE_NOMEM",
      "SQLITE_READONLY", "SQLITE_INTERRUPT", "SQLITE_IOERR",    "SQLITE_CORRUPT",
      "SQLITE_NOTFOUND", "SQLITE_FULL",      "SQLITE_CANTOPEN", "SQLITE_PROTOCOL",
      "SQLITE_EMPTY",    "SQLITE_SCHEMA",    "SQLITE_TOOBIG",   "SQLITE_CONSTRAINT",
      "SQLITE_MISMATCH", "SQLITE_MISUSE",    "SQLITE_NOLFS",    "SQLITE_AUTH",
      "SQLITE_FORMAT",   "SQLITE_RANGE",     "SQLITE_NOTADB"};
  // Extended I/O error codes: SQLITE_IOERR | (n << 8) for n = 1 .. 15.
  static constexpr std::array<const char*, 15> kIoErr = {
      "SQLITE_IOERR_READ",      "SQLITE_IOERR_SHORT_READ",
      "SQLITE_IOERR_WRITE",     "SQLITE_IOERR_FSYNC",
      "SQLITE_IOERR_DIR_FSYNC", "SQLITE_IOERR_TRUNCATE",
      "SQLITE_IOERR_FSTAT",     "SQLITE_IOERR_UNLOCK",
      "SQLITE_IOERR_RDLOCK",    "SQLITE_IOERR_DELETE",
      "SQLITE_IOERR_BLOCKED",   "SQLITE_IOERR_NOMEM",
      "SQLITE_IOERR_ACCESS",    "SQLITE_IOERR_CHECKRESERVEDLOCK",
      "SQLITE_IOERR_LOCK"};
  if (errorCode >= 0 && errorCode < static_cast<int>(kPrimary.size())) return kPrimary[errorCode];
  if (errorCode == 100) return "SQLITE_ROW";
  if (errorCode == 101) return "SQLITE_DONE";
  if (errorCode == WXSQLITE_ERROR) return "WXSQLITE_ERROR";
  if ((errorCode & 0xff) == 10) {
    // For 266 n is 1 and the name is kIoErr[0], SQLITE_IOERR_READ. An n above 15 falls through to
    // UNKNOWN_ERROR.
    const int n = errorCode >> 8;
    if (n >= 1 && n <= static_cast<int>(kIoErr.size())) return kIoErr[n - 1];
  }
  return "UNKNOWN_ERROR";
}
