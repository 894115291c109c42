/*
 * Formats SQL text with sqlite3_vmprintf and keeps the latest result, which comes from SQLite's
 * allocator and so is freed with sqlite3_free.
 */
#include "platform/wxsqlite3/statement_buffer.h"

#include <sqlite3.h>

#include <cstdarg>

wxSQLite3StatementBuffer::~wxSQLite3StatementBuffer() { Clear(); }

void wxSQLite3StatementBuffer::Clear() {
  if (m_buffer) {
    sqlite3_free(m_buffer);
    m_buffer = nullptr;
  }
}

const char* wxSQLite3StatementBuffer::Format(const char* format, ...) {
  Clear();
  va_list va;
  va_start(va, format);
  m_buffer = sqlite3_vmprintf(format, va);
  va_end(va);
  return m_buffer;
}
