/*
 * Runs wxSQLite3Statement and wxSQLite3ResultSet against a real database file. Each test gets its
 * own fixture, whose SetUp opens a database and creates table v with columns for integers, text, a
 * real and a blob. The tests cover binding and reading back, bind errors, stepping, the handover
 * of a statement on copy, and the code thrown by a failing step.
 */
#include "platform/wxsqlite3/statement.h"

#include <gtest/gtest.h>

#include "platform/wxsqlite3/database.h"
#include "platform/wxsqlite3/exception.h"
#include "platform/wxsqlite3/testing/temp_dir.h"

namespace {

// Returns the message so that one EXPECT_EQ checks both the code name and the text. A call that
// does not throw yields a marker that no expected message equals, so the comparison fails; other
// exception types pass through.
template <typename Fn>
std::string ThrownMessage(Fn&& fn) {
  try {
    fn();
  } catch (const wxSQLite3Exception& e) {
    return e.GetMessage();
  }
  return "<no exception>";
}

class StatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.Open(dir_.File("s.db"), "k");
    db_.ExecuteUpdate(
        "create table v (ID INTEGER PRIMARY KEY, T TEXT, I INTEGER, L INTEGER, D REAL, B BLOB);");
  }
  // Members are destroyed in reverse order, so db_ goes before the directory object that supplied
  // its path.
  hx::testing::TempDir dir_;
  wxSQLite3Database db_;
};

TEST_F(StatementTest, BindsEveryTypeAndReadsItBack) {
  wxSQLite3Statement insert = db_.PrepareStatement("insert into v values (?, ?, ?, ?, ?, ?);");
  EXPECT_EQ(insert.GetParamCount(), 6);
  // The leading 0 shows that a blob is stored by its length and not cut at a NUL.
  const unsigned char blob[] = {0, 1, 2, 255};
  std::string text = "caf\xc3\xa9 'quoted'";
  insert.Bind(1, 1);
  insert.Bind(2, text);
  insert.BindBool(3, true);
  // 1 << 40 is 1099511627776, too large for 32 bits, so a detour through int would be noticed.
  insert.Bind(4, int64_t{1} << 40);
  insert.Bind(5, 2.5);
  insert.Bind(6, blob, 4);
  text = "changed after binding";  // bound texts are copies
  EXPECT_EQ(insert.ExecuteUpdate(), 1);

  // ExecuteUpdate resets but keeps the bindings. Without this call parameters 3 to 5 would carry
  // the first row's values into the second, where the checks below expect NULL.
  insert.ClearBindings();
  insert.Bind(1, 2);
  insert.Bind(2, "plain");
  insert.BindZeroBlob(6, 3);
  EXPECT_EQ(insert.ExecuteUpdate(), 1);  // reusable after the reset

  wxSQLite3ResultSet rs = db_.ExecuteQuery("select * from v order by ID;");
  EXPECT_EQ(rs.GetColumnCount(), 6);
  ASSERT_TRUE(rs.NextRow());
  EXPECT_EQ(rs.GetString("T"), "caf\xc3\xa9 'quoted'");
  EXPECT_TRUE(rs.GetBool(2));
  EXPECT_EQ(rs.GetInt64("L"), int64_t{1} << 40);
  EXPECT_DOUBLE_EQ(rs.GetDouble(4), 2.5);
  int len = 0;
  const unsigned char* data = rs.GetBlob("B", len);
  ASSERT_EQ(len, 4);
  EXPECT_EQ(data[3], 255);
  EXPECT_EQ(rs.GetColumnType(5), 4);
  EXPECT_EQ(rs.GetDeclaredColumnType(1), "TEXT");
  EXPECT_EQ(rs.GetTableName(1), "v");
  EXPECT_EQ(rs.GetOriginName(1), "T");
  EXPECT_EQ(rs.GetDatabaseName(1), "main");

  ASSERT_TRUE(rs.NextRow());
  EXPECT_TRUE(rs.IsNull("I"));
  EXPECT_EQ(rs.GetColumnType(2), 5);
  // The second argument is the value returned for NULL; GetStdString takes none and gives the
  // empty text.
  EXPECT_EQ(rs.GetInt(2, 7), 7);
  EXPECT_EQ(rs.GetStdString(3), "");
  EXPECT_EQ(rs.GetString(3, "dflt"), "dflt");
  EXPECT_FALSE(rs.GetBool(2));
  rs.GetBlob(5, len);
  EXPECT_EQ(len, 3);
  EXPECT_FALSE(rs.NextRow());
  EXPECT_TRUE(rs.Eof());
}

TEST_F(StatementTest, NamedParametersAndBindErrors) {
  wxSQLite3Statement stmt = db_.PrepareStatement("select :name, ?;");
  EXPECT_EQ(stmt.GetParamIndex(":name"), 1);
  EXPECT_EQ(stmt.GetParamName(1), ":name");
  EXPECT_EQ(stmt.GetParamName(2), "");
  EXPECT_EQ(stmt.GetSQL(), "select :name, ?;");
  // The statement has parameters 1 and 2, so 3 and 0 lie just outside the range on either side.
  EXPECT_EQ(ThrownMessage([&] { stmt.Bind(3, 1); }), "SQLITE_RANGE[]: Error binding int param");
  EXPECT_EQ(ThrownMessage([&] { stmt.Bind(3, "x"); }),
            "SQLITE_RANGE[]: Error binding string param");
  EXPECT_EQ(ThrownMessage([&] { stmt.BindNull(0); }), "SQLITE_RANGE[]: Error binding NULL param");
}

TEST_F(StatementTest, ResultSetsOfQueriesWithAndWithoutRows) {
  wxSQLite3ResultSet none = db_.ExecuteQuery("select * from v;");
  EXPECT_TRUE(none.Eof());
  EXPECT_FALSE(none.NextRow());

  db_.ExecuteUpdate("insert into v (ID, T) values (1, 'one'), (2, 'two');");
  wxSQLite3ResultSet rs = db_.ExecuteQuery("select T from v order by ID;");
  EXPECT_FALSE(rs.Eof());
  ASSERT_TRUE(rs.NextRow());  // uses the step already taken
  EXPECT_EQ(rs.GetAsString(0), "one");
  EXPECT_EQ(ThrownMessage([&] { rs.FindColumnIndex(""); }),
            "WXSQLITE_ERROR[]: Invalid field index");
  EXPECT_EQ(ThrownMessage([&] { rs.FindColumnIndex("t"); }),  // case-sensitive
            "WXSQLITE_ERROR[]: Invalid field index");
  EXPECT_EQ(ThrownMessage([&] { rs.GetInt(1); }), "WXSQLITE_ERROR[]: Invalid field index");

  // One row has been read by now. The copy goes on with the second, so the position moves along
  // with the statement.
  wxSQLite3ResultSet moved = rs;  // copying moves the statement
  EXPECT_EQ(ThrownMessage([&] { rs.NextRow(); }), "WXSQLITE_ERROR[]: Statement not accessible");
  ASSERT_TRUE(moved.NextRow());
  EXPECT_EQ(moved.GetString(0), "two");
  moved.Finalize();
  EXPECT_EQ(ThrownMessage([&] { moved.Eof(); }), "WXSQLITE_ERROR[]: Statement not accessible");
}

TEST_F(StatementTest, StatementQueryBorrowsAndCanBeReused) {
  db_.ExecuteUpdate("insert into v (ID, T) values (1, 'one'), (2, 'two');");
  wxSQLite3Statement stmt = db_.PrepareStatement("select T from v where ID = ?;");
  for (int id : {1, 2}) {
    stmt.Bind(1, id);
    wxSQLite3ResultSet rs = stmt.ExecuteQuery();
    ASSERT_TRUE(rs.NextRow());
    EXPECT_EQ(rs.GetString(0), id == 1 ? "one" : "two");
    rs.Finalize();  // leaves the borrowed statement alive
    // Needed before the next Bind, which SQLite would refuse on a statement that was stepped and
    // not reset.
    stmt.Reset();
  }
  wxSQLite3Statement moved = stmt;
  EXPECT_EQ(ThrownMessage([&] { stmt.Reset(); }), "WXSQLITE_ERROR[]: Statement not accessible");
  moved.Finalize();
  EXPECT_EQ(ThrownMessage([&] { moved.ExecuteQuery(); }),
            "WXSQLITE_ERROR[]: Statement not accessible");
}

TEST_F(StatementTest, FailingStepThrowsTheResetCode) {
  db_.ExecuteUpdate("create table u (K TEXT UNIQUE);");
  wxSQLite3Statement insert = db_.PrepareStatement("insert into u values (?);");
  insert.Bind(1, "same");
  insert.ExecuteUpdate();
  try {
    // The binding survived the first run, so this inserts the same key again.
    insert.ExecuteUpdate();
    FAIL() << "duplicate accepted";
  } catch (const wxSQLite3Exception& e) {
    EXPECT_EQ(e.GetErrorCode(), 19);            // SQLITE_CONSTRAINT
    // 2067 is 8 * 256 + 19.
    EXPECT_EQ(e.GetExtendedErrorCode(), 2067);  // SQLITE_CONSTRAINT_UNIQUE
  }
  EXPECT_EQ(db_.ExecuteScalar("select count(*) from u;"), 1);
}

}  // namespace
