// platform/wxsqlite3/statement_buffer.h: SQL text built with SQLite's printf.
//
// Format understands SQLite's directives besides the C ones: %q writes a text with every single
// quote doubled (put it inside '...'), %Q also adds the quotes and writes NULL for a null
// pointer. Every text that comes from outside goes in through %q or %Q. Not copyable.
#pragma once

class wxSQLite3StatementBuffer {
 public:
  wxSQLite3StatementBuffer() = default;
  wxSQLite3StatementBuffer(const wxSQLite3StatementBuffer&) = delete;
  wxSQLite3StatementBuffer& operator=(const wxSQLite3StatementBuffer&) = delete;
  ~wxSQLite3StatementBuffer();

  // Frees the previous text and formats a new one; returns it (null when out of memory).
  const char* Format(const char* format, ...);
  void Clear();
  operator const char*() const { return m_buffer; }

 private:
  char* m_buffer = nullptr;
};
