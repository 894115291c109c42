/*
 * Runs the connection class against real database files in a temporary directory, covering keys,
 * error reports, queries, result tables, transactions and limits. Tests about files write them
 * with one connection and read them with another, so they judge what reached the disk. The
 * remaining tests share a fixture that opens a keyed database with an empty config table before
 * each body. Expected failures go through one helper that hands the exception back, so its code
 * and its message can both be compared.
 */
#include "platform/wxsqlite3/database.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/wxsqlite3/exception.h"
#include "platform/wxsqlite3/testing/temp_dir.h"
#include "platform/wxsqlite3/transaction.h"

namespace {

constexpr int kSqliteError = 1;
constexpr int kSqliteNotADb = 26;

// Reads the raw bytes without going through SQLite. The result is cut to the count really read, so
// a short file gives a shorter string and a file that cannot be opened gives an empty one.
std::string FileHead(const std::string& path, size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string data(n, '\0');
  in.read(data.data(), static_cast<std::streamsize>(n));
  data.resize(static_cast<size_t>(in.gcount()));
  return data;
}

// Runs `fn` and returns the exception it throws; fails the test when it throws none.
template <typename Fn>
wxSQLite3Exception Thrown(Fn&& fn) {
  try {
    fn();
  } catch (const wxSQLite3Exception& e) {
    return e;
  }
  // ADD_FAILURE records the failure without leaving the function, so a placeholder exception is
  // still returned and the caller's comparisons can run.
  ADD_FAILURE() << "no wxSQLite3Exception";
  return wxSQLite3Exception(0, "");
}

// GoogleTest builds a new fixture object for each test, so no test sees another's dir_.
// Connections local to a test body are gone before dir_ is destroyed.
class DatabaseTest : public ::testing::Test {
 protected:
  // The connection goes out of scope on return, before the caller opens the file again. Use a path
  // once only: a second create table on the same file would fail.
  void WriteSample(const std::string& path, const std::string& key) {
    wxSQLite3Database db;
    db.Open(path, key);
    db.ExecuteUpdate("create table config (key text, value text);");
    db.ExecuteUpdate("insert into config values ('a', 'secret value');");
  }
  std::string ReadSample(const std::string& path, const std::string& key) {
    wxSQLite3Database db;
    db.Open(path, key);
    wxSQLite3ResultSet rs = db.ExecuteQuery("select value from config where key='a';");
    return rs.NextRow() ? rs.GetString(0) : std::string("<none>");
  }
  hx::testing::TempDir dir_;
};

TEST_F(DatabaseTest, KeyedFileIsEncryptedWithAes128AndNeedsItsKey) {
  const std::string path = dir_.File("profile.db");
  WriteSample(path, "pass word");

  // An unencrypted SQLite file starts with this text and a zero byte; only the 15 visible
  // characters are compared.
  EXPECT_NE(FileHead(path, 15), "SQLite format 3");
  std::ifstream in(path, std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Looks for the stored value in the whole file, since a changed header alone would not show that
  // the row data is encrypted.
  EXPECT_EQ(all.find("secret value"), std::string::npos);

  EXPECT_EQ(ReadSample(path, "pass word"), "secret value");
  {
    wxSQLite3Database db;
    db.Open(path, "pass word");
    EXPECT_TRUE(db.IsEncrypted());
    wxSQLite3ResultSet rs = db.ExecuteQuery("PRAGMA cipher;");
    ASSERT_TRUE(rs.NextRow());
    EXPECT_EQ(rs.GetString(0), "AES-128-CBC");
  }

  for (const std::string key : {"", "wrong"}) {
    wxSQLite3Database db;
    db.Open(path, key);  // the key is not tested by Open
    // The flag follows from whether a key was given, not from whether it fits: false for "", true
    // for "wrong".
    EXPECT_EQ(db.IsEncrypted(), !key.empty());
    // This is the first statement that has to read a page, so the bad key shows here and not in
    // Open.
    auto e = Thrown([&] { db.ExecuteQuery("select * from config;"); });
    EXPECT_EQ(e.GetErrorCode(), kSqliteNotADb) << "key '" << key << "'";
    EXPECT_EQ(e.GetMessage(), "SQLITE_NOTADB[]: file is encrypted or is not a database");
  }
}

TEST_F(DatabaseTest, ReKeyKeepsTheDataUnderTheNewKey) {
  const std::string path = dir_.File("rekey.db");
  WriteSample(path, "old");
  {
    wxSQLite3Database db;
    db.Open(path, "old");
    db.ReKey("new");
    EXPECT_TRUE(db.IsEncrypted());
  }
  EXPECT_EQ(ReadSample(path, "new"), "secret value");
  wxSQLite3Database db;
  db.Open(path, "old");
  // The old key has to stop working; reading with the new one does not show that by itself.
  EXPECT_EQ(Thrown([&] { db.ExecuteScalar("select count(*) from config;"); }).GetErrorCode(),
            kSqliteNotADb);
}

TEST_F(DatabaseTest, ReKeyOfAPlainFileIsRefusedNotIgnored) {
  const std::string path = dir_.File("plain.db");
  WriteSample(path, "");
  wxSQLite3Database db;
  db.Open(path, "");
  // The codec would leave a file opened without a key as it is, so ReKey has to throw; a silent
  // return would let the caller believe the data is now encrypted.
  EXPECT_EQ(Thrown([&] { db.ReKey("k"); }).GetExtendedErrorCode(), WXSQLITE_ERROR);
  db.Close();
  EXPECT_EQ(ReadSample(path, ""), "secret value");
}

TEST_F(DatabaseTest, EmptyKeyWritesAPlainSqliteFile) {
  const std::string path = dir_.File("ini.db");
  WriteSample(path, "");
  EXPECT_EQ(FileHead(path, 15), "SQLite format 3");
  EXPECT_EQ(ReadSample(path, ""), "secret value");
}

TEST_F(DatabaseTest, ClosedConnectionThrowsNoDatabaseOpened) {
  wxSQLite3Database db;
  EXPECT_FALSE(db.IsOpen());
  auto e = Thrown([&] { db.ExecuteQuery("select 1;"); });
  EXPECT_EQ(e.GetExtendedErrorCode(), WXSQLITE_ERROR);
  // The wrapper's own code comes back the same from both getters, because GetErrorCode does not
  // mask it.
  EXPECT_EQ(e.GetErrorCode(), WXSQLITE_ERROR);
  EXPECT_EQ(e.GetMessage(), "WXSQLITE_ERROR[]: No Database opened");
  db.Open(dir_.File("x.db"));
  db.Close();
  EXPECT_FALSE(db.IsOpen());
  EXPECT_EQ(Thrown([&] { db.GetLastRowId(); }).GetExtendedErrorCode(), WXSQLITE_ERROR);
  EXPECT_TRUE(db.CheckSyntax("select 1;"));  // needs no connection
  // Only the closing semicolon differs from the line above: the check asks whether the statement
  // is complete.
  EXPECT_FALSE(db.CheckSyntax("select 1"));
}

TEST_F(DatabaseTest, OpenOfAnUnreachablePathThrowsCantOpen) {
  wxSQLite3Database db;
  auto e = Thrown([&] { db.Open(dir_.File("missing/dir/x.db"), "k"); });
  // 14 is SQLITE_CANTOPEN. SQLite creates a missing file but not missing directories. The key
  // given must not leave the encrypted flag set after the failed open.
  EXPECT_EQ(e.GetErrorCode(), 14);
  EXPECT_FALSE(db.IsOpen());
  EXPECT_FALSE(db.IsEncrypted());
}

// db_ belongs to the derived class, so it is destroyed before the base's dir_ and the connection
// is gone before its directory.
class OpenDatabaseTest : public DatabaseTest {
 protected:
  void SetUp() override {
    db_.Open(dir_.File("t.db"), "key");
    db_.ExecuteUpdate("create table config (KEY text, NAME text, VALUE text);");
  }
  wxSQLite3Database db_;
};

TEST_F(OpenDatabaseTest, ExecuteUpdateCountsAndFailuresCarrySqliteMessages) {
  EXPECT_EQ(db_.ExecuteUpdate("insert into config values ('a','b','c');"), 1);
  // Copies the single row, so one row changes and the table holds two. The update below then
  // touches both, and the last row id stays at 2 because an update inserts nothing.
  EXPECT_EQ(db_.ExecuteUpdate("insert into config select * from config;"), 1);
  EXPECT_EQ(db_.ExecuteUpdate("update config set VALUE='d';"), 2);
  EXPECT_EQ(db_.GetLastRowId(), 2);
  auto e = Thrown([&] { db_.ExecuteQuery("select * from T;"); });
  EXPECT_EQ(e.GetErrorCode(), kSqliteError);
  EXPECT_EQ(e.GetMessage(), "SQLITE_ERROR[]: no such table: T");
  EXPECT_EQ(Thrown([&] { db_.ExecuteUpdate("bogus;"); }).GetErrorCode(), kSqliteError);
}

TEST_F(OpenDatabaseTest, ExecuteScalar) {
  EXPECT_EQ(db_.ExecuteScalar("select count(*) from config;"), 0);
  // SQLite converts text to an integer from its leading digits: '42abc' gives 42, and 'abc', which
  // has none, gives 0 and no error.
  EXPECT_EQ(db_.ExecuteScalar("select '42abc';"), 42);
  EXPECT_EQ(db_.ExecuteScalar("select 'abc';"), 0);
  // config is still empty here, so there is no first row to take a value from.
  auto e = Thrown([&] { db_.ExecuteScalar("select * from config;"); });
  EXPECT_EQ(e.GetMessage(), "WXSQLITE_ERROR[]: Invalid scalar query");
}

TEST_F(OpenDatabaseTest, TableExistsUsesLikeAndQuotesTheDatabaseName) {
  EXPECT_TRUE(db_.TableExists("CONFIG"));
  EXPECT_TRUE(db_.TableExists("c_nfig"));  // '_' is a wildcard of like
  EXPECT_FALSE(db_.TableExists("other"));
  EXPECT_TRUE(db_.TableExists("config", "main"));

  // A database name is an identifier: text that would rewrite the query only names an unknown
  // database.
  const std::string hostile = "main.sqlite_master where 1=1 or name like ? --";
  EXPECT_EQ(Thrown([&] { db_.TableExists("nosuch", hostile); }).GetErrorCode(), kSqliteError);

  wxSQLite3StatementBuffer attach;
  // %q doubles single quotes in the path. Inside a quoted identifier a double quote is doubled
  // too, so the attached name is we"ird; TableExists below gets that plain name and has to do the
  // quoting itself.
  attach.Format("ATTACH DATABASE '%q' AS \"we\"\"ird\" KEY 'key';", dir_.File("other.db").c_str());
  db_.ExecuteUpdate(attach);
  db_.ExecuteUpdate("create table \"we\"\"ird\".t2 (a);");
  EXPECT_TRUE(db_.TableExists("t2", "we\"ird"));
  EXPECT_FALSE(db_.TableExists("t2"));
}

TEST_F(OpenDatabaseTest, StatementBufferQuotesTexts) {
  wxSQLite3StatementBuffer sql;
  const std::string value = "it's'; drop table config; --";
  // %q escapes but adds no outer quotes, so the format supplies them; %Q adds its own and turns a
  // null pointer into the bare word NULL.
  sql.Format("insert into config values ('%q', %Q, %d);", value.c_str(), nullptr, 7);
  EXPECT_STREQ(static_cast<const char*>(sql),
               "insert into config values ('it''s''; drop table config; --', NULL, 7);");
  db_.ExecuteUpdate(sql);
  wxSQLite3ResultSet rs = db_.ExecuteQuery("select KEY, NAME from config;");
  ASSERT_TRUE(rs.NextRow());
  // The doubled quotes exist only in the SQL text; the stored value is the original.
  EXPECT_EQ(rs.GetString(0), value);
  EXPECT_TRUE(rs.IsNull(1));
}

TEST_F(OpenDatabaseTest, TableHoldsTheWholeResult) {
  db_.ExecuteUpdate("insert into config values ('a', NULL, '-42');");
  db_.ExecuteUpdate("insert into config values ('b', '3.5', '+1');");
  db_.ExecuteUpdate("insert into config values ('c', '1', '4 2');");
  // The order by fixes rows 0, 1 and 2 as a, b and c. The table starts on row 0, so the reads
  // before the first SetRow see a.
  wxSQLite3Table table = db_.GetTable("select * from config order by KEY;");
  EXPECT_EQ(table.GetRowCount(), 3);
  EXPECT_EQ(table.GetColumnCount(), 3);
  EXPECT_EQ(table.GetColumnName(2), "VALUE");
  EXPECT_EQ(table.GetString("KEY"), "a");
  EXPECT_TRUE(table.IsNull(1));
  // The second argument is the fallback, returned here because the field is NULL. The integer
  // getters below also return it for text that is not a plain integer, while '-42' is accepted.
  EXPECT_EQ(table.GetInt(1, 7), 7);
  EXPECT_EQ(table.GetInt64("VALUE", 9), -42);
  table.SetRow(1);
  EXPECT_EQ(table.GetInt64(2, 9), 9);  // leading plus sign
  EXPECT_DOUBLE_EQ(table.GetDouble(1), 3.5);
  table.SetRow(2);
  EXPECT_EQ(table.GetInt64(2, 9), 9);  // blank inside
  EXPECT_TRUE(table.GetBool(1));
  EXPECT_EQ(Thrown([&] { table.SetRow(3); }).GetMessage(), "WXSQLITE_ERROR[]: Invalid row index");
  EXPECT_EQ(Thrown([&] { table.FindColumnIndex(""); }).GetMessage(),
            "WXSQLITE_ERROR[]: Invalid field name");
  EXPECT_EQ(Thrown([&] { table.GetString(3); }).GetMessage(),
            "WXSQLITE_ERROR[]: Invalid field index");

  // The source gives up its result, so one object at a time owns it; using the source afterwards
  // throws, just as use after Finalize does.
  wxSQLite3Table moved = table;  // copying moves the result
  EXPECT_EQ(moved.GetRowCount(), 3);
  EXPECT_EQ(Thrown([&] { table.GetRowCount(); }).GetMessage(),
            "WXSQLITE_ERROR[]: Null Results pointer");
  moved.Finalize();
  EXPECT_EQ(Thrown([&] { moved.GetString(0); }).GetMessage(),
            "WXSQLITE_ERROR[]: Null Results pointer");

  wxSQLite3Table empty = db_.GetTable("select * from config where 0;");
  EXPECT_EQ(empty.GetRowCount(), 0);
  // An empty result is valid and can be counted, but it has no current row to read a field from.
  EXPECT_EQ(Thrown([&] { empty.GetString(0); }).GetExtendedErrorCode(), WXSQLITE_ERROR);
}

TEST_F(OpenDatabaseTest, TransactionsCommitRollBackAndEndInactiveWhenBeginFails) {
  {
    wxSQLite3Transaction tx(&db_, WXSQLITE_TRANSACTION_IMMEDIATE);
    EXPECT_TRUE(tx.IsActive());
    // SQLite turns autocommit off while a transaction is open, which makes this flag an
    // independent check of the transaction object's own state.
    EXPECT_FALSE(db_.GetAutoCommit());
    db_.ExecuteUpdate("insert into config values ('kept', '', '');");
    tx.Commit();
    EXPECT_FALSE(tx.IsActive());
  }
  {
    wxSQLite3Transaction tx(&db_);
    db_.ExecuteUpdate("insert into config values ('dropped', '', '');");
  }  // destruction rolls back
  EXPECT_TRUE(db_.GetAutoCommit());
  // Only 'kept' is counted; 'dropped' went with the rollback.
  EXPECT_EQ(db_.ExecuteScalar("select count(*) from config;"), 1);

  db_.Begin();
  {
    // SQLite does not nest begin. The constructor reports the failure through IsActive and does
    // not throw.
    wxSQLite3Transaction nested(&db_);  // begin inside a transaction fails
    EXPECT_FALSE(nested.IsActive());
  }  // and its destruction must not roll back the outer one
  EXPECT_FALSE(db_.GetAutoCommit());
  db_.ExecuteUpdate("insert into config values ('outer', '', '');");
  db_.Commit();
  EXPECT_EQ(db_.ExecuteScalar("select count(*) from config;"), 2);
}

TEST_F(OpenDatabaseTest, AFailedCommitIsReportedNotSwallowed) {
  // A commit hook that returns true makes SQLite turn the commit into a rollback.
  struct Veto : wxSQLite3Hook {
    bool CommitCallback() override { return true; }
  } veto;
  db_.SetCommitHook(&veto);
  wxSQLite3Transaction tx(&db_);
  db_.ExecuteUpdate("insert into config values ('lost', '', '');");
  EXPECT_THROW(tx.Commit(), wxSQLite3Exception);
  EXPECT_FALSE(tx.IsActive());
  // db_ outlives the local veto object, so the hook is removed before veto goes out of scope.
  db_.SetCommitHook(nullptr);
  EXPECT_TRUE(db_.GetAutoCommit());
  EXPECT_EQ(db_.ExecuteScalar("select count(*) from config;"), 0);
}

TEST_F(OpenDatabaseTest, LimitsMetaDataAndStatics) {
  EXPECT_EQ(db_.GetLimit(static_cast<wxSQLite3LimitType>(10)), -1);
  EXPECT_GT(db_.GetLimit(WXSQLITE_LIMIT_COLUMN), 0);
  const int old = db_.SetLimit(WXSQLITE_LIMIT_COLUMN, 100);
  // SetLimit returns the previous value, so this call both confirms the 100 and restores the old
  // limit.
  EXPECT_EQ(db_.SetLimit(WXSQLITE_LIMIT_COLUMN, old), 100);
  EXPECT_EQ(wxSQLite3Database::LimitTypeToString(WXSQLITE_LIMIT_LENGTH), "SQLITE_LIMIT_LENGTH");
  EXPECT_EQ(wxSQLite3Database::LimitTypeToString(WXSQLITE_LIMIT_VARIABLE_NUMBER),
            "SQLITE_LIMIT_VARIABLE_NUMBER");
  EXPECT_EQ(wxSQLite3Database::LimitTypeToString(static_cast<wxSQLite3LimitType>(10)), "Unknown");

  db_.ExecuteUpdate("create table m (ID INTEGER PRIMARY KEY AUTOINCREMENT, N TEXT NOT NULL);");
  std::string type;
  // Each flag starts as the opposite of what is expected for column N, so a call that wrote
  // nothing would fail the checks.
  bool notNull = false;
  bool primaryKey = true;
  bool autoIncrement = true;
  db_.GetMetaData("", "m", "N", &type, nullptr, &notNull, &primaryKey, &autoIncrement);
  EXPECT_EQ(type, "TEXT");
  EXPECT_TRUE(notNull);
  EXPECT_FALSE(primaryKey);
  EXPECT_FALSE(autoIncrement);
  db_.GetMetaData("main", "m", "ID", nullptr, nullptr, nullptr, &primaryKey, &autoIncrement);
  EXPECT_TRUE(primaryKey);
  EXPECT_TRUE(autoIncrement);
  EXPECT_EQ(Thrown([&] { db_.GetMetaData("", "m", "nope"); }).GetErrorCode(), kSqliteError);

  EXPECT_TRUE(wxSQLite3Database::HasEncryptionSupport());
  EXPECT_FALSE(wxSQLite3Database::GetVersion().empty());
}

}  // namespace
