/*
 * Checks how wxSQLite3Exception builds its message, separates primary from extended codes and
 * names result codes.
 */
#include "platform/wxsqlite3/exception.h"

#include <gtest/gtest.h>

TEST(ExceptionTest, MessageIsCodeNameEmptyBracketsAndText) {
  // 266 is 1 * 256 + 10, so its low eight bits give the primary code 10.
  const wxSQLite3Exception e(266, "disk trouble");
  EXPECT_EQ(e.GetMessage(), "SQLITE_IOERR_READ[]: disk trouble");
  EXPECT_EQ(e.GetErrorCode(), 10);
  EXPECT_EQ(e.GetExtendedErrorCode(), 266);
  wxSQLite3Exception copy(1, "x");
  copy = e;
  EXPECT_EQ(copy.GetMessage(), e.GetMessage());
  EXPECT_EQ(copy.GetExtendedErrorCode(), 266);
}

// 4106 is 16 * 256 + 10 and still yields UNKNOWN_ERROR: an extended code without a name does not
// fall back to the name of its primary code.
TEST(ExceptionTest, CodeNames) {
  const struct {
    int code;
    const char* name;
  } kCases[] = {
      {0, "SQLITE_OK"},
      {5, "SQLITE_BUSY"},
      {26, "SQLITE_NOTADB"},
      {27, "UNKNOWN_ERROR"},
      {100, "SQLITE_ROW"},
      {101, "SQLITE_DONE"},
      {522, "SQLITE_IOERR_SHORT_READ"},
      {3850, "SQLITE_IOERR_LOCK"},
      {4106, "UNKNOWN_ERROR"},
      {1000, "WXSQLITE_ERROR"},
      {2067, "UNKNOWN_ERROR"},
      {-1, "UNKNOWN_ERROR"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(wxSQLite3Exception::ErrorCodeAsString(c.code), c.name) << c.code;
  }
}
