// platform/wxsqlite3/transaction.h: a transaction that rolls back unless committed.
//
// The constructor begins the transaction; when that fails the failure is swallowed and the
// transaction is inactive. Destroying an active transaction rolls it back (ignoring errors).
#pragma once

#include "platform/wxsqlite3/database.h"

class wxSQLite3Transaction {
 public:
  // `db` must not be null.
  explicit wxSQLite3Transaction(wxSQLite3Database* db, wxSQLite3TransactionType transactionType =
                                                           WXSQLITE_TRANSACTION_DEFAULT);
  wxSQLite3Transaction(const wxSQLite3Transaction&) = delete;
  wxSQLite3Transaction& operator=(const wxSQLite3Transaction&) = delete;
  ~wxSQLite3Transaction();

  // Commits; when the commit fails, rolls back and throws the commit's failure (or the
  // rollback's, when that fails too). Ends the transaction either way.
  void Commit();
  // Rolls back; when that fails it tries once more and throws that second failure.
  void Rollback();
  bool IsActive() const { return m_database != nullptr; }

 private:
  wxSQLite3Database* m_database;
};
