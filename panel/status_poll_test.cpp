/*
 * Checks RunStatusPass against fake services and a fake process table, with RecordedRows standing
 * in for the dialog. The fixture hands its fakes to the panel through ScopedPanelSystem, so the
 * pass reaches them by its normal queries. Tests set up services and processes first, run a pass,
 * then compare the recorded RowState values with the four possible outcomes. RecordedRows can also
 * throw partway, which shows how far an interrupted pass got.
 */
#include "panel/status_poll.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "os/testing/fake_process_table.h"
#include "os/testing/fake_service_registry.h"
#include "panel/panel_system.h"
#include "panel/testing/scripted_screen.h"

namespace Nelvor::Sync {
namespace {

using hx::os::ServiceState;

struct RowState {
  // The initial text is one that a pass never writes, so a row that was not reached cannot equal
  // any of the expected outcomes.
  std::string text = kWaitingFirst;
  bool start = false;
  bool stop = false;
  friend bool operator==(const RowState&, const RowState&) = default;
};

std::ostream& operator<<(std::ostream& os, const RowState& s) {
  return os << "\"" << s.text << "\" start=" << s.start << " stop=" << s.stop;
}

class RecordedRows final : public StatusRows {
 public:
  std::map<RowKey, RowState> rows;
  // Counts down across all three kinds of write. With 4, four writes succeed and the fifth throws;
  // the counter then stays at 0, so later writes throw too until a test resets it.
  int writes_before_throw = -1;  // throw at that write; -1: never

  void SetStatusText(RowKey row, const std::string& text) override {
    Count();
    rows[row].text = text;
  }
  void EnableStart(RowKey row, bool enable) override {
    Count();
    rows[row].start = enable;
  }
  void EnableStop(RowKey row, bool enable) override {
    Count();
    rows[row].stop = enable;
  }

 private:
  // Each setter calls this before it touches `rows`, so a write that throws leaves no entry and no
  // changed field behind.
  void Count() {
    if (writes_before_throw == 0) throw std::runtime_error("control gone");
    if (writes_before_throw > 0) --writes_before_throw;
  }
};

class StatusPollTest : public ::testing::Test {
 protected:
  StatusPollTest() : scope_({&services_, &processes_, nullptr, nullptr, nullptr, &screen_}) {}

  void Service(const std::string& name, ServiceState state) {
    ASSERT_TRUE(services_.Create({.name = name, .display_name = name, .command_line = "x"}));
    services_.SetState(name, state);
  }
  // Records into a fresh RecordedRows, so nothing carries over from an earlier pass. A row that
  // was never written comes back as a default RowState.
  RowState Pass(RowKey row) {
    RecordedRows rows;
    RunStatusPass(rows);
    return rows.rows[row];
  }

  hx::os::testing::FakeServiceRegistry services_;
  hx::os::testing::FakeProcessTable processes_;
  testing::ScriptedScreen screen_;
  // Holds pointers to the members above. Being declared last, it is built after them and destroyed
  // before them.
  ScopedPanelSystem scope_;
};

// The fields are text, Start enabled, Stop enabled.
const RowState kSvc{kRunningService, false, true};
const RowState kProc{kRunning, false, true};
const RowState kStopped{kNotRunning, true, false};
const RowState kAbsent{kNotFound, false, false};

// (process found, service registered, service state) for each kind of row.
TEST_F(StatusPollTest, EachRowKindFollowsItsProcessAndService) {
  struct Case {
    const char* name;
    RowKey row;
    const char* process;  // nullptr: none runs
    std::optional<ServiceState> service;
    RowState expected;
  };
  // The same facts give different results by row kind. With neither process nor service, a
  // database row is "Not Running" with Start enabled, because process rows never ask whether the
  // service is registered, while etcd is "Not Found". Pending states count as not running, and a
  // process name in capitals does not match.
  const Case cases[] = {
      {"web: process outside a stopped service", RowKey::Webserver, "httpd.exe",
       ServiceState::kStopped, kProc},
      {"web: process and running service", RowKey::Webserver, "httpd.exe",
       ServiceState::kRunning, kSvc},
      {"web: nothing at all", RowKey::Webserver, nullptr, std::nullopt, kStopped},
      {"web: running service, no process", RowKey::Webserver, nullptr, ServiceState::kRunning,
       kSvc},
      {"db: nothing", RowKey::Database, nullptr, std::nullopt, kStopped},
      {"db: process, no service", RowKey::Database, "mongod.exe", std::nullopt, kProc},
      {"memcache: start pending", RowKey::Memcache, nullptr, ServiceState::kStartPending,
       kStopped},
      {"memcache: process in capitals", RowKey::Memcache, "MEMCACHED.EXE", std::nullopt,
       kStopped},
      {"cron: process, no service", RowKey::CronTask, "hxsched", std::nullopt, kAbsent},
      {"cron: process, stopped service", RowKey::CronTask, "hxsched", ServiceState::kStopped,
       kStopped},
      {"cron: running service", RowKey::CronTask, nullptr, ServiceState::kRunning, kSvc},
      {"etcd: unregistered", RowKey::Etcd, nullptr, std::nullopt, kAbsent},
      {"etcd: stop pending", RowKey::Etcd, nullptr, ServiceState::kStopPending, kStopped},
      {"queue: running", RowKey::MessageQueue, nullptr, ServiceState::kRunning, kSvc},
      {"search: stopped", RowKey::ContentSearch, nullptr, ServiceState::kStopped, kStopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hx::os::testing::FakeServiceRegistry services;
    hx::os::testing::FakeProcessTable processes;
    // Each case gets its own fakes, so a service or process added for one case cannot affect the
    // next. Pass must run inside this scope.
    ScopedPanelSystem scope({&services, &processes, nullptr, nullptr, nullptr, nullptr});
    const std::string service(RowOf(c.row).service);
    if (c.service) {
      ASSERT_TRUE(services.Create({.name = service, .display_name = service, .command_line = "x"}));
      services.SetState(service, *c.service);
    }
    if (c.process) processes.Add(100, c.process);
    EXPECT_EQ(Pass(c.row), c.expected);
  }
}

TEST_F(StatusPollTest, EveryRowIsWrittenInEveryPass) {
  RecordedRows rows;
  RunStatusPass(rows);
  // The size is checked before the loop below, because indexing the map there would insert any
  // missing row.
  ASSERT_EQ(rows.rows.size(), static_cast<std::size_t>(kRowCount));
  for (const auto& row : ComponentRows()) {
    // CronTask is left out although the pass looks for its process: its final state comes from the
    // service alone, so here it is absent.
    const bool process_row = row.key == RowKey::Webserver || row.key == RowKey::Database ||
                             row.key == RowKey::Memcache;
    EXPECT_EQ(rows.rows[row.key], process_row ? kStopped : kAbsent) << row.key_name;
  }
}

TEST_F(StatusPollTest, AServiceManagerThatCannotBeOpenedLeavesProcessRowsOnly) {
  Service("Apache2.4", ServiceState::kRunning);
  Service("hxetcd", ServiceState::kRunning);
  processes_.Add(5, "httpd.exe");
  // From here the service queries answer false although both services were set running. The web
  // server falls back to its process and shows "Running"; etcd, which has only its service to go
  // by, becomes "Not Found".
  services_.SetUnavailable(true);
  RecordedRows rows;
  RunStatusPass(rows);
  EXPECT_EQ(rows.rows[RowKey::Webserver], kProc);
  EXPECT_EQ(rows.rows[RowKey::Database], kStopped);
  EXPECT_EQ(rows.rows[RowKey::Etcd], kAbsent);
}

TEST_F(StatusPollTest, AnExceptionEndsThePassAndLeavesTheRowsNotReached) {
  Service("hxpushservice", ServiceState::kRunning);
  RecordedRows rows;
  // Webserver's three writes, then the push service's text: its buttons fail.
  rows.writes_before_throw = 4;
  // The exception is swallowed inside the pass, so this call returns normally and the partial
  // result can be examined.
  RunStatusPass(rows);
  EXPECT_EQ(rows.rows[RowKey::Webserver], kStopped);
  EXPECT_EQ(rows.rows[RowKey::PushService], (RowState{kRunningService, false, false}));
  // Uses count because operator[] would create the entry whose absence is being checked.
  EXPECT_EQ(rows.rows.count(RowKey::WebDrm), 0u);
  EXPECT_EQ(rows.rows.count(RowKey::MessageQueue), 0u);
  // The next pass starts from the beginning.
  rows.writes_before_throw = -1;
  RunStatusPass(rows);
  // MessageQueue is last in the pass order, so its being written shows that the second pass ran to
  // the end.
  EXPECT_EQ(rows.rows[RowKey::MessageQueue], kAbsent);
}

TEST_F(StatusPollTest, AFailedSnapshotCountsAsNoProcess) {
  processes_.Add(5, "httpd.exe");
  // Webserver comes first in the process lookup, so its search is the one that meets the failed
  // snapshot, even though httpd.exe is in the table.
  processes_.FailNextSnapshot(hx::Error(hx::kIO, "no /proc"));
  EXPECT_EQ(Pass(RowKey::Webserver), kStopped);
}

}  // namespace
}  // namespace Nelvor::Sync
