#include "platform/wxsqlite3/callbacks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/wxsqlite3/database.h"
#include "platform/wxsqlite3/exception.h"
#include "platform/wxsqlite3/testing/temp_dir.h"

namespace {

class Concat : public wxSQLite3ScalarFunction {
 public:
  void Execute(wxSQLite3FunctionContext& ctx) override {
    if (ctx.GetArgCount() == 0) {
      ctx.SetResultError("need arguments");
      return;
    }
    if (ctx.IsNull(0)) {
      ctx.SetResultArg(5);  // out of range: NULL
      return;
    }
    std::string out;
    for (int i = 0; i < ctx.GetArgCount(); ++i) out += ctx.GetString(i, "?");
    ctx.SetResult(out);
  }
};

class Sum : public wxSQLite3AggregateFunction {
 public:
  void Aggregate(wxSQLite3FunctionContext& ctx) override {
    auto* total = static_cast<int64_t*>(ctx.GetAggregateStruct(sizeof(int64_t)));
    *total += ctx.GetInt64(0);
    lastCount = ctx.GetAggregateCount();
  }
  void Finalize(wxSQLite3FunctionContext& ctx) override {
    auto* total = static_cast<int64_t*>(ctx.GetAggregateStruct(sizeof(int64_t)));
    ctx.SetResult(*total);
  }
  int lastCount = 0;
};

class NoCase : public wxSQLite3Collation {
 public:
  int Compare(const std::string& a, const std::string& b) override {
    std::string la = a, lb = b;
    for (auto* s : {&la, &lb}) {
      std::transform(s->begin(), s->end(), s->begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    return la.compare(lb);
  }
};

class DenySecret : public wxSQLite3Authorizer {
 public:
  int Authorize(wxAuthorizationCode type, const std::string& arg1, const std::string& arg2,
                const std::string&, const std::string&) override {
    if (type == wxSQLITE_READ && arg1 == "t" && arg2 == "secret") return 1;  // SQLITE_DENY
    return 0;
  }
};

class Recorder : public wxSQLite3Hook {
 public:
  bool CommitCallback() override {
    ++commits;
    return vetoCommit;
  }
  void RollbackCallback() override { ++rollbacks; }
  void UpdateCallback(wxUpdateType type, const std::string& database, const std::string& table,
                      int64_t rowid) override {
    updates.push_back(std::to_string(type) + " " + database + "." + table + " " +
                      std::to_string(rowid));
  }
  int commits = 0;
  int rollbacks = 0;
  bool vetoCommit = false;
  std::vector<std::string> updates;
};

class LazyCollations : public wxSQLite3Database {
 public:
  void SetNeededCollation(const std::string& name) override {
    requested.push_back(name);
    if (name == "lazy") SetCollation(name, &collation);
  }
  std::vector<std::string> requested;
  NoCase collation;
};

class CallbacksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.Open(dir_.File("c.db"), "k");
    db_.ExecuteUpdate("create table t (name TEXT, secret TEXT, n INTEGER);");
    db_.ExecuteUpdate("insert into t values ('b', 's1', 1), ('A', 's2', 2), ('c', 's3', 3);");
  }
  std::vector<std::string> Names(const std::string& sql) {
    std::vector<std::string> out;
    wxSQLite3ResultSet rs = db_.ExecuteQuery(sql);
    while (rs.NextRow()) out.push_back(rs.GetString(0));
    return out;
  }
  hx::testing::TempDir dir_;
  LazyCollations db_;
};

TEST_F(CallbacksTest, ScalarAndAggregateFunctions) {
  Concat concat;
  Sum sum;
  ASSERT_TRUE(db_.CreateFunction("concat3", -1, concat));
  ASSERT_TRUE(db_.CreateFunction("mysum", 1, sum));
  EXPECT_EQ(Names("select concat3(name, n, NULL) from t order by n;"),
            (std::vector<std::string>{"b1?", "A2?", "c3?"}));
  wxSQLite3ResultSet nullArg = db_.ExecuteQuery("select concat3(NULL);");
  ASSERT_TRUE(nullArg.NextRow());
  EXPECT_TRUE(nullArg.IsNull(0));
  nullArg.Finalize();
  try {
    db_.ExecuteQuery("select concat3();");
    FAIL();
  } catch (const wxSQLite3Exception& e) {
    EXPECT_EQ(e.GetMessage(), "SQLITE_ERROR[]: need arguments");
  }
  EXPECT_EQ(db_.ExecuteScalar("select mysum(n) from t;"), 6);
  EXPECT_EQ(sum.lastCount, 3);
  db_.ExecuteScalar("select mysum(n) from t;");
  EXPECT_EQ(sum.lastCount, 6);  // the step counter is never reset
}

TEST_F(CallbacksTest, CollationsAndTheNeededCallback) {
  NoCase nocase;
  db_.SetCollation("mynocase", &nocase);
  EXPECT_EQ(Names("select name from t order by name collate mynocase;"),
            (std::vector<std::string>{"A", "b", "c"}));
  wxSQLite3Collation bytewise;
  db_.SetCollation("bytes", &bytewise);
  EXPECT_EQ(Names("select name from t order by name collate bytes;"),
            (std::vector<std::string>{"A", "b", "c"}));
  db_.SetCollation("mynocase", nullptr);
  EXPECT_THROW(db_.ExecuteQuery("select name from t order by name collate mynocase;"),
               wxSQLite3Exception);

  db_.SetCollationNeededCallback();
  EXPECT_EQ(Names("select name from t order by name collate lazy desc;"),
            (std::vector<std::string>{"c", "b", "A"}));
  EXPECT_EQ(db_.requested, (std::vector<std::string>{"lazy"}));
}

TEST_F(CallbacksTest, AuthorizerDeniesAColumn) {
  DenySecret authorizer;
  ASSERT_TRUE(db_.SetAuthorizer(authorizer));
  EXPECT_EQ(Names("select name from t order by n;"), (std::vector<std::string>{"b", "A", "c"}));
  try {
    db_.ExecuteQuery("select secret from t;");
    FAIL();
  } catch (const wxSQLite3Exception& e) {
    EXPECT_EQ(e.GetErrorCode(), 23);  // SQLITE_AUTH
  }
  EXPECT_EQ(wxSQLite3Authorizer::AuthorizationCodeToString(0), "SQLITE_COPY");
  EXPECT_EQ(wxSQLite3Authorizer::AuthorizationCodeToString(20), "SQLITE_READ");
  EXPECT_EQ(wxSQLite3Authorizer::AuthorizationCodeToString(31), "SQLITE_FUNCTION");
  EXPECT_EQ(wxSQLite3Authorizer::AuthorizationCodeToString(32), "Unknown");
}

TEST_F(CallbacksTest, HooksSeeChangesCommitsAndRollbacks) {
  Recorder hook;
  db_.SetUpdateHook(&hook);
  db_.SetCommitHook(&hook);
  db_.SetRollbackHook(&hook);
  db_.ExecuteUpdate("insert into t values ('d', 's4', 4);");
  db_.ExecuteUpdate("update t set n = 5 where name = 'd';");
  db_.ExecuteUpdate("delete from t where name = 'd';");
  EXPECT_EQ(hook.updates, (std::vector<std::string>{"18 main.t 4", "23 main.t 4", "9 main.t 4"}));
  EXPECT_EQ(hook.commits, 3);

  hook.vetoCommit = true;  // turns the commit into a rollback
  EXPECT_THROW(db_.ExecuteUpdate("insert into t values ('e', 's5', 5);"), wxSQLite3Exception);
  EXPECT_EQ(hook.rollbacks, 1);
  hook.vetoCommit = false;
  EXPECT_EQ(db_.ExecuteScalar("select count(*) from t;"), 3);

  db_.SetUpdateHook(nullptr);
  db_.ExecuteUpdate("insert into t values ('f', 's6', 6);");
  EXPECT_EQ(hook.updates.size(), 4u);  // the vetoed insert was still reported, nothing after
}

}  // namespace
