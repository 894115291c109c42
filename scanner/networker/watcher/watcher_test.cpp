#include "scanner/networker/watcher/watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

#include "scanner/networker/scan/scan_testing.h"
#include "scanner/networker/testing/log_lines.h"

namespace hx::scanner::watcher {
namespace {

namespace fs = std::filesystem;
using scan::ScanFixture;

// A notifier whose events, errors and Add results the test scripts.
class FakeNotifier : public hx::os::ChangeNotifier {
 public:
  hx::Status AddWith(const std::string& path, const hx::os::WatchOptions&) override {
    ++adds;
    if (failAdd) return hx::Fail(hx::kUnavailable, "share unreachable: " + path);
    return {};
  }
  hx::Status Remove(const std::string&, bool) override { return {}; }
  hx::Status Close() override {
    events.Close();
    errors.Close();
    return {};
  }
  std::vector<std::string> WatchList() override { return {}; }
  hx::Queue<hx::os::ChangeEvent>& Events() override { return events; }
  hx::Queue<hx::Error>& Errors() override { return errors; }

  hx::Queue<hx::os::ChangeEvent> events{100};
  hx::Queue<hx::Error> errors{1};
  std::atomic<bool> failAdd{false};
  std::atomic<int> adds{0};
};

Timing FastTiming() {
  return {.notifyDelay = std::chrono::milliseconds(20),
          .confirmDelay = std::chrono::milliseconds(100),
          .reconnectDelay = std::chrono::milliseconds(20),
          .reconnectDelayCap = std::chrono::milliseconds(40),
          .reconnectAttempts = 2};
}

class WatcherTest : public ScanFixture {
 protected:
  void ScanTree() {
    root_ = NewRoot();
    ASSERT_TRUE(root_->Scan(ctx_).has_value());
    Drain();
  }
  Deps MakeDeps(hx::log::Logger logger = scan::QuietLogger()) {
    return {.workers = pool_.get(), .metrics = nullptr, .logger = logger, .timing = FastTiming()};
  }

  // Cancels a watch when a test body leaves early (a failed assertion), so that waiting for the
  // watch's future never hangs the test.
  struct CancelOnExit {
    hx::Context& run;
    ~CancelOnExit() { run.Cancel(); }
  };

  // Takes items until one with this path and action arrives; gives up after a generous time.
  ItemRef WaitItem(const std::string& path, event::ActionType action) {
    for (auto& i : seen_) {
      if (i->fullpath() == path && i->action() == action) return i;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
      auto item = items_->TryReceive();
      if (!item) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      seen_.push_back(*item);
      if ((*item)->fullpath() == path && (*item)->action() == action) return *item;
    }
    std::string seen;
    for (auto& i : seen_) seen += "\n  " + event::ActionType_Name(i->action()) + " " + i->fullpath();
    ADD_FAILURE() << "no " << event::ActionType_Name(action) << " for " << path << "; seen:" << seen;
    return nullptr;
  }
  // Waits (a bounded time) until `pred` holds; returns pred().
  template <class Pred>
  bool Eventually(Pred pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!pred() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
  }
  bool Seen(const std::string& path, event::ActionType action) {
    for (auto& i : Drain(items_.get())) seen_.push_back(i);
    for (auto& i : seen_) {
      if (i->fullpath() == path && i->action() == action) return true;
    }
    return false;
  }
  std::vector<std::string> Stored(const std::string& winDir) {
    std::vector<std::string> out;
    (void)root_->records().GetDir(ctx_, winDir, [&](event::Item& item) {
      out.push_back(item.fullpath());
      return true;
    });
    return out;
  }
  std::string IdOf(const std::string& winPath) {
    auto item = root_->FindItem(ctx_, winPath);
    return item ? item->item_id() : "";
  }

  std::unique_ptr<scan::Root> root_;
  std::shared_ptr<ItemQueue> items_ = std::make_shared<ItemQueue>(10000);
  std::vector<ItemRef> seen_;
};

// The notification watcher on real notifications: every kind of change reaches the queue and
// the store.
TEST_F(WatcherTest, NotificationFollowsCreateUpdateRenameDelete) {
  MakeDir("a");
  MakeDir("b");
  MakeFile("a/f1", "one");
  MakeFile("b/x", "x");
  ScanTree();
  MakeFile("probe", "p");  // found by the starting catch-up, after the watch is armed

  auto lines = std::make_shared<networker::testing::LogLines>();
  auto watcher =
      NewVantrelWatcher(1000, 4, MakeDeps(hx::log::Logger(hx::log::Level::kInfo, {lines})));
  ASSERT_TRUE(watcher.has_value());
  auto run = hx::Context::WithCancel(ctx_);
  auto done = std::async(std::launch::async, [&] { return (*watcher)->Watch(run, *root_, items_); });
  CancelOnExit cancelOnExit{run};
  ASSERT_TRUE(WaitItem(Win("probe"), event::SCAN));
  // The catch-up goes on over the other directories after it has found the probe; a file made
  // in one of them before it has listed it would be its finding (SCAN), and the notification
  // that follows an update of a known entry. So the changes start once it has ended.
  ASSERT_TRUE(Eventually([&] { return lines->Has({"Catchup process ended"}); }))
      << "the starting catch-up did not end";

  MakeFile("a/new", "n");
  auto created = WaitItem(Win("a/new"), event::CREATE);
  ASSERT_TRUE(created);
  EXPECT_FALSE(created->item_id().empty());
  EXPECT_THAT(Stored(Win("a")), ::testing::Contains(Win("a/new")));
  std::ofstream(dir_ / "a/new", std::ios::app) << "more";
  EXPECT_TRUE(WaitItem(Win("a/new"), event::UPDATE));

  const std::string f1Id = IdOf(Win("a/f1"));
  fs::rename(dir_ / "a/f1", dir_ / "a/f2");
  auto moved = WaitItem(Win("a/f2"), event::MOVE);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->item_id(), f1Id);
  // A new file under the old name is new, not an update of the moved one. The old name's own
  // notification is handled apart from the new name's, after its hold: only once it has taken
  // the old name out of the path index is a file made under that name new to the watcher
  // (made earlier, the old name's handling would find it and report it as the moved entry's
  // update).
  ASSERT_TRUE(Eventually([&] { return !root_->LookupCuckooFullpath(Win("a/f1")); }))
      << "the old name a/f1 is still in the path index";
  MakeFile("a/f1", "again");
  EXPECT_TRUE(WaitItem(Win("a/f1"), event::CREATE));
  EXPECT_THAT(Stored(Win("a")), ::testing::Contains(Win("a/f1")));

  const std::string xId = IdOf(Win("b/x"));
  fs::rename(dir_ / "b", dir_ / "c");
  auto sub = WaitItem(Win("c\\x"), event::MOVE);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->item_id(), xId);
  EXPECT_TRUE(WaitItem(Win("c"), event::MOVE));

  fs::remove(dir_ / "a/new");
  auto deleted = WaitItem(Win("a/new"), event::DELETE);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->item_id(), "");
  EXPECT_THAT(Stored(Win("a")), ::testing::Not(::testing::Contains(Win("a/new"))));

  run.Cancel();
  EXPECT_TRUE(done.get().has_value());
  EXPECT_TRUE((*watcher)->Close(ctx_).has_value());
}

// An overflow of the notifications is answered with a reconnection and a catch-up over every
// stored directory, which finds what the lost notifications would have told.
TEST_F(WatcherTest, OverflowLeadsToCatchUpOverTheStoredTree) {
  MakeDir("a/b");
  MakeFile("a/b/old", "o");
  ScanTree();
  auto notifier = std::make_unique<FakeNotifier>();
  auto* fake = notifier.get();
  VantrelWatcher watcher(std::make_unique<vantrel::Watcher>(std::move(notifier)), 2, MakeDeps());
  auto run = hx::Context::WithCancel(ctx_);
  auto done = std::async(std::launch::async, [&] { return watcher.Watch(run, *root_, items_); });
  CancelOnExit cancelOnExit{run};
  MakeFile("probe", "p");
  while (fake->adds.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  MakeFile("a/b/missed", "m");
  fs::remove(dir_ / "a/b/old");
  ASSERT_TRUE(fake->errors.Send(hx::Error(hx::kOverflow, "vantrel: queue or buffer overflow")).has_value());
  EXPECT_TRUE(WaitItem(Win("a/b/missed"), event::SCAN));
  EXPECT_TRUE(WaitItem(Win("a/b/old"), event::DELETE));
  EXPECT_GE(fake->adds.load(), 2);

  run.Cancel();
  EXPECT_TRUE(done.get().has_value());
}

#ifdef _WIN32
// A share whose connection dropped fails a read of the real notifier (ERROR_NETNAME_DELETED,
// injected into a completion): the error reaches the watcher, which reconnects, catches up on
// what the failed read held, and is notified again afterwards.
TEST_F(WatcherTest, FailedReadOfTheSystemLeadsToReconnectionAndCatchUp) {
  MakeFile("kept", "k");
  ScanTree();
  auto fail = std::make_shared<std::atomic<bool>>(false);
  auto notifier = hx::os::NewChangeNotifierWithHook(1000, [fail](std::uint32_t& error, std::uint32_t&) {
    if (fail->exchange(false)) error = ERROR_NETNAME_DELETED;
  });
  ASSERT_TRUE(notifier.has_value());
  auto lines = std::make_shared<networker::testing::LogLines>();
  VantrelWatcher watcher(std::make_unique<vantrel::Watcher>(std::move(*notifier)), 2,
                         MakeDeps(hx::log::Logger(hx::log::Level::kInfo, {lines})));
  auto run = hx::Context::WithCancel(ctx_);
  auto done = std::async(std::launch::async, [&] { return watcher.Watch(run, *root_, items_); });
  CancelOnExit cancelOnExit{run};
  ASSERT_TRUE(Eventually([&] { return lines->Has({"Catchup process ended"}); }));

  *fail = true;
  MakeFile("missed", "m");
  ASSERT_TRUE(Eventually([&] { return lines->With({"Catchup process ended"}).size() == 2; }))
      << "no catch-up after the failed read";
  EXPECT_TRUE(lines->Has({"Vantrel: some error happened while watching", "GetQueuedCompletionPort: "}));
  EXPECT_TRUE(lines->Has({"OSNotify: reconnected successfully"}));
  // The catch-up finds it (SCAN), unless a notification the system kept for the re-armed read
  // came first (CREATE).
  EXPECT_TRUE(Eventually([&] {
    return Seen(Win("missed"), event::SCAN) || Seen(Win("missed"), event::CREATE);
  }));
  MakeFile("after", "n");
  EXPECT_TRUE(WaitItem(Win("after"), event::CREATE)) << "not notified after the reconnection";

  run.Cancel();
  EXPECT_TRUE(done.get().has_value());
  EXPECT_TRUE(watcher.Close(ctx_).has_value());
}
#endif

// A notification in its hold leaves the pool's workers free: with one worker and a long hold,
// other work still runs at once. After the hold it is handled, never before.
TEST_F(WatcherTest, HoldOccupiesNoPoolWorker) {
  ScanTree();
  auto poolCtx = hx::Context::WithCancel(ctx_);
  hx::Pool one(poolCtx, scan::QuietLogger(), 1);
  for (auto hold : {std::chrono::milliseconds(3'600'000), std::chrono::milliseconds(200)}) {
    auto notifier = std::make_unique<FakeNotifier>();
    auto* fake = notifier.get();
    Deps deps = MakeDeps();
    deps.workers = &one;
    deps.timing.notifyDelay = hold;
    VantrelWatcher watcher(std::make_unique<vantrel::Watcher>(std::move(notifier)), 2, deps);
    auto run = hx::Context::WithCancel(ctx_);
    auto done = std::async(std::launch::async, [&] { return watcher.Watch(run, *root_, items_); });
    while (fake->adds.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string name = hold.count() > 1000 ? "held-long" : "held-short";
    MakeFile(name, "h");
    const auto sent = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(fake->events
                      .Send({.Name = (dir_ / name).string(), .Op = {hx::os::ChangeOp::kCreate}, .renamedFrom = ""})
                      .has_value());
    }
    // The watcher has taken the notifications (and whatever it hands the pool is queued first).
    for (int i = 0; i < 5000 && fake->events.Size() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto ran = std::make_shared<std::promise<void>>();
    // Submit itself waits while the pool's queue is full: from a task of its own.
    auto submitted = std::async(std::launch::async, [&one, ran] { one.Submit([ran] { ran->set_value(); }); });
    EXPECT_EQ(ran->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the only worker is held";
    if (hold.count() < 1000) {
      EXPECT_TRUE(WaitItem(Win(name), event::CREATE));
      EXPECT_GE(std::chrono::steady_clock::now() - sent, hold);
    }
    run.Cancel();
    submitted.wait();
    EXPECT_TRUE(done.get().has_value());
  }
  poolCtx.Cancel();
}

// When notification gives up, polling starts over the whole stored tree, not from the
// supervisor the notification watcher's catch-up drained.
TEST_F(WatcherTest, AdaptiveFallsBackToPollingWithTheSupervisorRefilled) {
  MakeDir("a/b");
  ScanTree();
  FakeNotifier* fake = nullptr;
  auto polling = std::make_shared<PollingWatcher>(MakeDeps());
  Adaptive adaptive(
      polling,
      [&]() -> hx::Result<std::shared_ptr<VantrelWatcher>> {
        auto n = std::make_unique<FakeNotifier>();
        fake = n.get();
        return std::make_shared<VantrelWatcher>(std::make_unique<vantrel::Watcher>(std::move(n)), 2,
                                                MakeDeps());
      },
      scan::QuietLogger());
  auto run = hx::Context::WithCancel(ctx_);
  auto done = std::async(std::launch::async, [&] { return adaptive.Watch(run, *root_, items_); });
  CancelOnExit cancelOnExit{run};
  MakeFile("probe", "p");
  ASSERT_TRUE(WaitItem(Win("probe"), event::SCAN));  // the notification watcher's catch-up

  fake->failAdd = true;
  MakeFile("a/b/later", "l");
  ASSERT_TRUE(fake->errors.Send(hx::Error(hx::kIO, "lost the share")).has_value());
  // Polling's own catch-up reaches the deepest stored directory.
  EXPECT_TRUE(WaitItem(Win("a/b/later"), event::SCAN));

  run.Cancel();
  EXPECT_TRUE(done.get().has_value());
}

class AnalisePathTest : public WatcherTest {
 protected:
  void SetUp() override {
    WatcherTest::SetUp();
    polling_ = std::make_unique<PollingWatcher>(MakeDeps());
    polling_->SetConfirmContext(ctx_);
  }
  bool Analise(const std::string& rel, bool catchUp = false) {
    return polling_->AnalisePath(ctx_, Win(rel), *root_, items_, catchUp);
  }
  std::unique_ptr<PollingWatcher> polling_;
};

TEST_F(AnalisePathTest, FindsUpdatesNewEntriesMovesAndDeletions) {
  MakeDir("d");
  MakeDir("e");
  MakeFile("d/same", "s");
  MakeFile("d/grows", "g");
  MakeFile("d/goes", "x");
  MakeFile("d/moves", "m");
  ScanTree();
  const std::string movesId = IdOf(Win("d/moves"));
  std::ofstream(dir_ / "d/grows", std::ios::app) << "more";
  MakeFile("d/fresh", "f");
  fs::remove(dir_ / "d/goes");
  fs::rename(dir_ / "d/moves", dir_ / "e/moved");

  EXPECT_TRUE(Analise("e"));
  EXPECT_TRUE(Analise("d"));
  EXPECT_TRUE(WaitItem(Win("d/grows"), event::UPDATE));
  EXPECT_TRUE(WaitItem(Win("d/fresh"), event::CREATE));
  auto moved = WaitItem(Win("e/moved"), event::MOVE);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->item_id(), movesId);
  EXPECT_TRUE(WaitItem(Win("d/goes"), event::DELETE));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past every confirmation
  EXPECT_FALSE(Seen(Win("d/moves"), event::DELETE));
  EXPECT_FALSE(Seen(Win("d/same"), event::UPDATE));
  EXPECT_THAT(Stored(Win("d")), ::testing::UnorderedElementsAre(Win("d/same"), Win("d/grows"),
                                                                Win("d/fresh")));
}

TEST_F(AnalisePathTest, WritesBatchesOfBatchSizeAndTheEmptyRecord) {
  MakeDir("d");
  MakeDir("empty");
  for (int i = 0; i < 5; ++i) MakeFile("d/f" + std::to_string(i));
  ScanTree();
  root_->BatchSize = 2;
  EXPECT_TRUE(Analise("d"));
  EXPECT_EQ(Count(Win("d")), 3);
  EXPECT_EQ(Batch(Win("d"), 1).items_size(), 2);
  EXPECT_EQ(Batch(Win("d"), 3).items_size(), 1);
  for (int i = 0; i < 5; ++i) fs::remove(dir_ / ("d/f" + std::to_string(i)));
  MakeFile("d/only");
  EXPECT_TRUE(Analise("d"));
  EXPECT_EQ(Count(Win("d")), 1);
  EXPECT_EQ(Batch(Win("d"), 2).items_size(), 0);  // the old batches past the count are gone
  EXPECT_TRUE(Analise("empty"));
  EXPECT_EQ(Count(Win("empty")), 1);
}

// A listing that fails (the share unreachable for a moment) keeps the stored record and sends
// nothing, neither now nor as deletions later.
TEST_F(AnalisePathTest, FailedListingKeepsTheRecordAndSendsNothing) {
  MakeDir("d");
  MakeFile("d/a");
  MakeFile("d/b");
  ScanTree();
  listing_.failOpen.insert(Native("d"));
  EXPECT_TRUE(Analise("d"));  // still in the rotation: it may be readable next time
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past every confirmation
  EXPECT_TRUE(Drain(items_.get()).empty());
  EXPECT_THAT(Stored(Win("d")), ::testing::UnorderedElementsAre(Win("d/a"), Win("d/b")));
  EXPECT_TRUE(root_->LookupCuckooFullpath(Win("d/a")));
}

// An entry whose id cannot be read keeps its stored item; the others are recorded as listed.
TEST_F(AnalisePathTest, UnidentifiableEntryKeepsItsStoredItem) {
  MakeDir("d");
  MakeFile("d/a");
  MakeFile("d/b");
  ScanTree();
  MakeFile("d/c");
  identity_.failures[Native("d/a")] = 1000;
  EXPECT_TRUE(Analise("d"));
  EXPECT_TRUE(WaitItem(Win("d/c"), event::CREATE));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(Seen(Win("d/a"), event::DELETE));
  EXPECT_THAT(Stored(Win("d")), ::testing::UnorderedElementsAre(Win("d/a"), Win("d/b"), Win("d/c")));
}

TEST(AnaliseItemTest, ComparesSizeAndWholeSeconds) {
  PollingWatcher w({.workers = nullptr, .metrics = nullptr, .logger = scan::QuietLogger(), .timing = {}});
  const struct {
    std::uint64_t storedMs, listedMs, storedSize, listedSize;
    bool changed;
  } kCases[] = {
      {10999, 10001, 5, 5, false},
      {10999, 11000, 5, 5, true},
      {10000, 10000, 5, 6, true},
      {12000, 11000, 5, 5, false},
  };
  for (const auto& c : kCases) {
    event::Item stored, listed;
    stored.set_modified_at(c.storedMs);
    stored.set_size(c.storedSize);
    listed.set_modified_at(c.listedMs);
    listed.set_size(c.listedSize);
    EXPECT_EQ(w.analiseItem(hx::Context(), listed, stored, nullptr), c.changed) << c.listedMs;
  }
}

}  // namespace
}  // namespace hx::scanner::watcher
