#include "platform/wxsqlite3/transaction.h"

#include <cassert>

#include "platform/wxsqlite3/exception.h"

wxSQLite3Transaction::wxSQLite3Transaction(wxSQLite3Database* db,
                                           wxSQLite3TransactionType transactionType)
    : m_database(db) {
  assert(db != nullptr);
  try {
    m_database->Begin(transactionType);
  } catch (const wxSQLite3Exception&) {
    m_database = nullptr;
  }
}

wxSQLite3Transaction::~wxSQLite3Transaction() {
  if (m_database) {
    try {
      m_database->Rollback();
    } catch (...) {
    }
  }
}

void wxSQLite3Transaction::Commit() {
  wxSQLite3Database* db = m_database;
  m_database = nullptr;
  if (!db) return;
  try {
    db->Commit();
  } catch (const wxSQLite3Exception&) {
    // The changes are gone: roll back what is left (its failure is thrown instead) and let the
    // caller know that the commit did not happen.
    db->Rollback();
    throw;
  }
}

void wxSQLite3Transaction::Rollback() {
  wxSQLite3Database* db = m_database;
  m_database = nullptr;
  if (!db) return;
  try {
    db->Rollback();
  } catch (const wxSQLite3Exception&) {
    db->Rollback();
  }
}
