/*
 * Drives whole networker runs against fake components and checks the order of their calls, the
 * error returned and the log records. The fakes append to one shared call log, while a capturing
 * log writer keeps the run's records as JSON. A typical test starts the run on a second thread,
 * waits until the fake watcher has been entered, triggers one way of stopping and joins the thread
 * before it reads the result. Failing runs end by themselves and are called directly. The last
 * test puts the real watcher behind the same fixture and follows actual file changes.
 */
#include "scanner/networker/networker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "pkg/errors/testing.h"
#include "pkg/winpath/winpath.h"
#include "scanner/networker/watcher/watcher.h"

namespace hx::scanner::networker {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Calls made by the run, in the order they happened (from any task).
class CallLog {
 public:
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    // Returns a copy, so a test can go through the calls while tasks of the run still add to them.
    return calls_;
  }
  bool Has(const std::string& call) const {
    auto c = Calls();
    return std::find(c.begin(), c.end(), call) != c.end();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// Records the run wrote, decoded from their JSON lines.
class CaptureSink : public hx::log::Writer {
 public:
  // Expects one complete JSON document per record; parse throws on anything else.
  hx::Status Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    records_.push_back(nlohmann::ordered_json::parse(record));
    return {};
  }
  bool Has(const std::string& msg) const { return !Find(msg).is_null(); }
  // Gives the first record with this message, or a JSON null when there is none. Has relies on
  // that null, and a test that reads fields should rule it out first.
  nlohmann::ordered_json Find(const std::string& msg) const {
    std::lock_guard lock(mu_);
    for (const auto& r : records_) {
      if (r["msg"] == msg) return r;
    }
    return nullptr;
  }
  std::vector<nlohmann::ordered_json> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<nlohmann::ordered_json> records_;
};

class FakeBridge : public bridge::Networker {
 public:
  explicit FakeBridge(CallLog& calls) : calls_(calls) {}
  // The call is logged before the configured result is looked at, so a failed attempt shows up in
  // the call log too.
  hx::Result<std::shared_ptr<bridge::CommandQueue>> WatchCommands(const hx::Context&) override {
    calls_.Add("WatchCommands");
    if (!watchCommandsResult) return hx::Fail(watchCommandsResult.error());
    return commands;
  }
  hx::Status Register(const hx::Context&) override {
    calls_.Add("Register");
    return registerResult;
  }
  // Returning ok tells the run that its owner is gone. Otherwise this blocks until the run ends
  // and returns the context's error, which the run takes as a normal end of the watch.
  hx::Status WatchMaestro(const hx::Context& ctx) override {
    if (ownerGone) return {};
    ctx.Wait();
    return ctx.Err();
  }
  hx::Status Deregister(const hx::Context& ctx) override {
    // Tells apart the context it was given: the run must give its claim up on a fresh context,
    // because its own is already cancelled after a stop. Passing the run's context would log
    // "Deregister(cancelled)" and fail the tests that compare the call order.
    calls_.Add(ctx.Done() ? "Deregister(cancelled)" : "Deregister");
    return {};
  }

  std::shared_ptr<bridge::CommandQueue> commands = std::make_shared<bridge::CommandQueue>(8);
  hx::Status watchCommandsResult;
  hx::Status registerResult;
  bool ownerGone = false;

 private:
  CallLog& calls_;
};

class FakeEventApi : public bridge::EventApi {
 public:
  explicit FakeEventApi(CallLog& calls) : calls_(calls) {}
  hx::Status Initialize(const hx::Context& ctx) override {
    calls_.Add("Initialize");
    // Holds the run in this phase until something cancels it, so a test knows which step the
    // cancellation cuts short.
    if (initializeWaits) {
      ctx.Wait();
      return hx::Fail(hx::kCanceled, "etcd watch: canceled");
    }
    return initializeResult;
  }
  hx::Result<std::shared_ptr<const bridge::EventApiConnInfo>> NextInstance(
      const hx::Context&) override {
    return nullptr;
  }
  hx::Status initializeResult;
  bool initializeWaits = false;  // waits for the run's end, then fails as a cancelled watch

 private:
  CallLog& calls_;
};

// Drains the item queue on one task, as the notifier workers would.
class FakeNotifier : public Notifier {
 public:
  explicit FakeNotifier(CallLog& calls) : calls_(calls) {}
  // Destroying a joinable std::thread terminates the process, so the worker is joined here even if
  // Close was not called. The join returns only once the item queue is closed.
  ~FakeNotifier() override {
    if (worker_.joinable()) worker_.join();
  }
  void SpawnConsumers(const hx::Context&, std::shared_ptr<BatchQueue> batches,
                      std::shared_ptr<ItemQueue> items) override {
    calls_.Add("SpawnConsumers");
    worker_ = std::thread([this, batches, items] {
      // Everything is kept in one batch until the item queue is closed and empty, so the batch
      // queue's count means something only after Close.
      Batch batch;
      while (auto item = items->Receive()) batch.push_back(*item);
      if (!batch.empty()) (void)batches->Add(hx::Context::Background(), std::move(batch));
    });
  }
  void Close() override {
    // Joined before the call is logged: a "Notifier.Close" entry means that the last batch has
    // already been handed over.
    if (worker_.joinable()) worker_.join();
    calls_.Add("Notifier.Close");
  }

 private:
  CallLog& calls_;
  std::thread worker_;
};

class FakeBatchQueue : public BatchQueue {
 public:
  hx::Status Add(const hx::Context&, Batch batch) override {
    std::lock_guard lock(mu_);
    added += batch.size();
    return {};
  }
  // The run calls this on a detached thread that outlives it, so it blocks until Close instead of
  // returning early. The fixture's destructor releases it.
  hx::Status Consume(const hx::Context&, Dispatcher&) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return {};
  }
  hx::Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  std::size_t Added() {
    std::lock_guard lock(mu_);
    return added;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::size_t added = 0;
};

class FakeDispatcher : public Dispatcher {
 public:
  explicit FakeDispatcher(CallLog& calls) : calls_(calls) {}
  // Drops the subscriber, since these tests check when it is added and closed, not what it
  // receives.
  void AddSubscriber(std::shared_ptr<Delivery>) override { calls_.Add("AddSubscriber"); }
  hx::Status Dispatch(const hx::Context&, const event::Event&) override { return {}; }

 private:
  CallLog& calls_;
};

class FakeSubscriber : public Subscriber {
 public:
  explicit FakeSubscriber(CallLog& calls) : calls_(calls) {}
  hx::Status Deliver(const hx::Context&, const event::Event&) override { return {}; }
  hx::Status Close() override {
    calls_.Add("Subscriber.Close");
    return {};
  }

 private:
  CallLog& calls_;
};

class FakeWarmup : public Warmup {
 public:
  explicit FakeWarmup(CallLog& calls) : calls_(calls) {}
  hx::Status Warm(const hx::Context&, const network::NetworkFolder& folder, scan::Root&) override {
    // Puts the folder's fields into the entry, so that one comparison checks the call's position
    // and its arguments, as in "Warm <id> acme <path>".
    calls_.Add("Warm " + folder.network_id() + " " + folder.tenant() + " " + folder.path());
    return {};
  }

 private:
  CallLog& calls_;
};

// Watches until the run ends, then returns ok (or `result` at once when set to an error).
class FakeWatcher : public Watcher {
 public:
  explicit FakeWatcher(CallLog& calls) : calls_(calls) {}
  hx::Status Watch(const hx::Context& ctx, scan::Root&, std::shared_ptr<ItemQueue>) override {
    calls_.Add("Watch");
    // Thrown before the watching flag is set, so a test that sets `throws` must not use
    // WaitWatching: it would block for good.
    if (throws) throw std::runtime_error("boom");
    {
      // The flag is changed under the lock that the waiter holds while testing it, so the wake-up
      // cannot fall between its test and its sleep.
      std::lock_guard lock(mu_);
      watching_ = true;
    }
    cv_.notify_all();
    if (!result) return result;
    ctx.Wait();
    return {};
  }
  hx::Status Close(const hx::Context&) override { return {}; }
  bool throws = false;
  void WaitWatching() {
    // The predicate also covers a watcher that was entered before this call; the wait then returns
    // at once.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return watching_; });
  }
  hx::Status result;

 private:
  CallLog& calls_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool watching_ = false;
};

// A signal source a test can fire.
struct FakeSignals {
  std::mutex mu;
  // The _any variant is needed for the wait overload that takes a stop token;
  // std::condition_variable has none.
  std::condition_variable_any cv;
  int fired = 0;
  SignalWaiter Waiter() {
    // Captures `this`, so the object must outlive every run that uses the waiter.
    return [this](std::stop_token stop) -> hx::Result<int> {
      std::unique_lock lock(mu);
      // The wait gives false when a stop is requested and no signal has been fired. A signal fired
      // before the wait begins is not lost, because `fired` keeps it; 0 stands for none.
      if (!cv.wait(lock, stop, [&] { return fired != 0; })) {
        return hx::Fail(hx::kCanceled, "stopped");
      }
      return fired;
    };
  }
  void Fire(int sig) {
    {
      std::lock_guard lock(mu);
      fired = sig;
    }
    cv.notify_all();
  }
};

constexpr const char* kId = "65a1b2c3d4e5f60718293a4b";

// Owns the fakes, a small real share on disk and a real worker pool, and builds the run's options
// from them. Tests set the fakes' fields, `warmup` and `sharePath` before starting a run, since
// MakeOptions reads them at that moment.
class NetworkerRunTest : public ::testing::Test {
 protected:
  NetworkerRunTest() {
    bridge = std::make_shared<FakeBridge>(calls);
    eventApi = std::make_shared<FakeEventApi>(calls);
    notifier = std::make_shared<FakeNotifier>(calls);
    queue = std::make_shared<FakeBatchQueue>();
    watcher = std::make_shared<FakeWatcher>(calls);
    sink = std::make_shared<CaptureSink>();
    // Process id and test name keep test processes that run side by side apart. The folder is
    // cleared first in case an earlier process with the same id left one behind.
    share = fs::temp_directory_path() / ("hx-networker-run-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(share);
    // The tree is a.txt, sub and sub/b.txt. Tests count on it: three items reach the notifier, and
    // the scan total is 4 with the root, so a new entry changes both numbers.
    fs::create_directories(share / "sub");
    std::ofstream(share / "a.txt") << "a";
    std::ofstream(share / "sub" / "b.txt") << "b";
    // The pool gets a logger without writers, which keeps its records out of `sink`, where each
    // record is expected to name the network.
    pool = hx::NewPool(hx::Context::Background(), hx::log::Logger(hx::log::Level::kError, {}), 4);
  }
  ~NetworkerRunTest() override {
    (void)queue->Close();
    pool.reset();
    fs::remove_all(share);
  }

  // Leaves metrics, server and lookupDb empty, so the run skips the steps that depend on them.
  // Each call makes a new key-value store, but the fakes are shared between calls.
  Options MakeOptions() {
    Options o;
    o.bridge = bridge;
    o.eventApi = eventApi;
    o.notifier = notifier;
    o.queue = queue;
    o.dispatcher = std::make_shared<FakeDispatcher>(calls);
    o.watcher = watcher;
    o.kvDb = store::NewMemory();
    // Null unless the test has set it; the run then logs that there is no warm-up source.
    o.warmup = warmup;
    o.workerPool = pool;
    o.subscriber = [this](bridge::EventApi&) { return std::make_shared<FakeSubscriber>(calls); };
    o.logger = hx::log::Logger(hx::log::Level::kDebug, {sink});
    o.waitSignal = signals.Waiter();
    o.itemsBufferSize = 100;
    o.notifierBufferSize = 10;
    o.cuckooCapacity = 1000;
    return o;
  }

  // Builds a new Networker each time while the call log goes on growing, so a test with two runs
  // must check the first run's calls before it starts the second.
  hx::Status RunIt(bool reindex = false) {
    auto n = New(MakeOptions());
    EXPECT_TRUE(n.has_value());
    return (*n)->Run(hx::Context::Background(), kId, "acme", sharePath.empty() ? share.string() : sharePath, reindex);
  }

  // Runs in the background and returns once the watcher is watching.
  std::thread RunUntilWatching(hx::Status& result) {
    // `result` is written by this thread, so the caller must join before reading it and keep it
    // alive until then. Use this only for runs that reach the watch: one that fails earlier never
    // sets the flag, and the wait below does not end.
    std::thread t([this, &result] { result = RunIt(); });
    watcher->WaitWatching();
    return t;
  }

  // Declared before the fakes because they hold references to it: members are destroyed in reverse
  // order, so the log goes after them.
  CallLog calls;
  std::shared_ptr<FakeBridge> bridge;
  std::shared_ptr<FakeEventApi> eventApi;
  std::shared_ptr<FakeNotifier> notifier;
  std::shared_ptr<FakeBatchQueue> queue;
  std::shared_ptr<FakeWatcher> watcher;
  std::shared_ptr<Warmup> warmup;
  std::shared_ptr<CaptureSink> sink;
  FakeSignals signals;
  fs::path share;
  std::string sharePath;  // the share's path when not `share`
  std::shared_ptr<hx::Pool> pool;
};

TEST_F(NetworkerRunTest, StopCommandEndsTheWatchAndCleansUpInOrder) {
  warmup = std::make_shared<FakeWarmup>(calls);
  // Starts as a failure, so the ok check passes only if Run really assigned its result.
  hx::Status result = hx::Fail("not run");
  std::thread t = RunUntilWatching(result);
  HX_ASSERT_OK(bridge->commands->Send("stop"));
  t.join();

  HX_EXPECT_OK(result);
  // The last three entries are the first steps in reverse: the notifier, started last, is closed
  // first, and the claim, taken before the others were set up, is given up last.
  EXPECT_THAT(calls.Calls(),
              ElementsAre("WatchCommands", "Register", "Initialize", "AddSubscriber",
                          "SpawnConsumers", "Warm " + std::string(kId) + " acme " + share.string(),
                          "Watch", "Notifier.Close", "Subscriber.Close", "Deregister"));
  EXPECT_TRUE(sink->Has("Received stop signal from Maestro"));
  EXPECT_EQ(sink->Find("Scan completed")["total"], 4);  // the root and its three entries
  // The stop command does not end the command loop. It goes back to Receive, which then fails on
  // the cancelled token and writes this record; Run joins its listeners before returning, so the
  // record is already there.
  EXPECT_TRUE(sink->Has("Done listening for commands due to context"));
  // The notifier flushed what the scan sent (a.txt, sub, sub/b.txt) before the run ended.
  EXPECT_EQ(queue->Added(), 3u);
}

TEST_F(NetworkerRunTest, RunRecordsCarryTheNetwork) {
  hx::Status result;
  std::thread t = RunUntilWatching(result);
  bridge->commands->Close();  // the bridge's command watch ended: the run ends without a record
  t.join();
  HX_EXPECT_OK(result);
  EXPECT_FALSE(sink->Has("Received stop signal from Maestro"));
  for (const auto& r : sink->Records()) {
    // value() yields "" for an absent key, so a record without the field fails the comparison, and
    // the dump shows which one.
    EXPECT_EQ(r.value("network-id", ""), kId) << r.dump();
    EXPECT_EQ(r.value("network-path", ""), share.string()) << r.dump();
  }
  EXPECT_TRUE(sink->Has("No warmup source specified, skipping warmup process"));
}

TEST_F(NetworkerRunTest, SignalCancelsTheRun) {
  hx::Status result;
  std::thread t = RunUntilWatching(result);
  signals.Fire(SIGTERM);
  t.join();
  // A signal is an orderly stop: the watch returns ok once cancelled, and the run passes that on.
  HX_EXPECT_OK(result);
  auto rec = sink->Find("Received signal, shutting down...");
  ASSERT_FALSE(rec.is_null());
  EXPECT_EQ(rec["level"], "INFO");
  EXPECT_EQ(rec["signal"], "terminated");
  EXPECT_TRUE(calls.Has("Deregister"));
}

TEST_F(NetworkerRunTest, OwnerGoneCancelsTheRun) {
  bridge->ownerGone = true;
  // Whatever phase the run is in, it ends: the watch returns without error once cancelled, a
  // cancelled scan returns the cancellation.
  auto st = RunIt();
  // Both outcomes are allowed because the owner's watch runs beside the main steps, and the
  // cancellation may land in any of them.
  EXPECT_TRUE(st || hx::is(st.error(), hx::kCanceled)) << st.error().message();
  if (!st) {
    EXPECT_THAT(st.error().message(), ::testing::HasSubstr("Owning maestro is gone, shutting down networker"));
  }
  // Certain whatever the timing: the listener logs the warning before it cancels, and the claim
  // was taken before the listener started.
  EXPECT_TRUE(sink->Has("Owning maestro is gone, shutting down networker"));
  EXPECT_EQ(sink->Find("Owning maestro is gone, shutting down networker")["level"], "WARN");
  EXPECT_TRUE(calls.Has("Deregister"));
}

// A step that the owner's absence cut short fails with the reason, not only "canceled".
TEST_F(NetworkerRunTest, OwnerGoneIsTheCauseOfTheRunsError) {
  bridge->ownerGone = true;
  // Without this the cancellation could arrive in a later phase, and the exact message below would
  // depend on timing.
  eventApi->initializeWaits = true;
  auto st = RunIt();
  ASSERT_FALSE(st);
  // The step's own text comes first and the cause is appended after a colon. The next two checks
  // show that the error matches both codes, so callers can test for either.
  EXPECT_EQ(st.error().message(), "etcd watch: canceled: Owning maestro is gone, shutting down networker");
  EXPECT_TRUE(hx::is(st.error(), hx::kCanceled));
  EXPECT_TRUE(hx::is(st.error(), kMaestroGone));
}

TEST_F(NetworkerRunTest, ScanFailureEndsTheRun) {
  // The missing folder makes the scan fail, so the run ends without a stop and never gets to the
  // watch.
  sharePath = (share / "missing").string();
  auto st = RunIt();
  EXPECT_FALSE(st.has_value());
  EXPECT_TRUE(sink->Has("Error while performing network scan"));
  EXPECT_FALSE(calls.Has("Watch"));
  EXPECT_TRUE(calls.Has("Deregister"));
}

TEST_F(NetworkerRunTest, ReindexSkipsTheWarmup) {
  // A warm-up is supplied so that only the reindex flag can be the reason it is skipped.
  warmup = std::make_shared<FakeWarmup>(calls);
  // The watcher's error ends the run by itself, so it can be called on the test's own thread.
  watcher->result = hx::Fail(hx::kIO, "watch failed");
  auto st = RunIt(/*reindex=*/true);
  EXPECT_THAT(st, hx::testing::ErrorText(std::string("watch failed")));
  EXPECT_TRUE(sink->Has("Network marked for reindex, skipping warmup process"));
  EXPECT_TRUE(sink->Has("Error while watching the network"));
  for (const auto& c : calls.Calls()) EXPECT_THAT(c, ::testing::Not(HasSubstr("Warm")));
}

TEST_F(NetworkerRunTest, FailuresBeforeTheClaimDoNotDeregister) {
  bridge->registerResult = hx::Fail(bridge::kAlreadyActive,
                                    "networker already active for network: held by \"m1\"");
  auto st = RunIt();
  EXPECT_THAT(st, hx::testing::ErrorIs(bridge::kAlreadyActive));
  // The exact list also proves that Deregister is absent: its clean-up step is registered only
  // after Register succeeds, so a claim held by another networker is left alone.
  EXPECT_THAT(calls.Calls(), ElementsAre("WatchCommands", "Register"));

  // The second run stops one step earlier, at the command watch, and does not try to register.
  bridge->watchCommandsResult = hx::Fail(hx::kUnavailable, "etcd down");
  EXPECT_THAT(RunIt(), hx::testing::ErrorIs(hx::kUnavailable));
}

TEST_F(NetworkerRunTest, InitializeFailureDeregisters) {
  eventApi->initializeResult = hx::Fail(hx::kCorrupt, "bad record");
  auto st = RunIt();
  EXPECT_THAT(st, hx::testing::ErrorIs(hx::kCorrupt));
  // The claim was taken, so it is given up, but no subscriber or notifier is closed because the
  // run failed before setting them up.
  EXPECT_THAT(calls.Calls(), ElementsAre("WatchCommands", "Register", "Initialize", "Deregister"));
}

TEST_F(NetworkerRunTest, FaultInTheWatchStillCleansUp) {
  watcher->throws = true;
  // The fault starts on the run's main task, so it unwinds through the clean-up steps and reaches
  // the caller. One in a task started by the run would end the process instead.
  EXPECT_THROW((void)RunIt(), std::runtime_error);
  auto c = calls.Calls();
  // Guards the iterator arithmetic below, which needs at least three entries.
  ASSERT_GE(c.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(c.end() - 3, c.end()),
              ElementsAre("Notifier.Close", "Subscriber.Close", "Deregister"));
}

TEST(NetworkerNewTest, RequiresEveryComponent) {
  EXPECT_THAT(New(Options{}), hx::testing::ErrorText(std::string("invalid networker config")));
}

// Hands every item to the test as the notifier workers take it.
class RecordingNotifier : public Notifier {
 public:
  // Joins the worker while the mutex, condition variable and list it uses still exist.
  ~RecordingNotifier() override { Close(); }
  void SpawnConsumers(const hx::Context&, std::shared_ptr<BatchQueue>,
                      std::shared_ptr<ItemQueue> items) override {
    worker_ = std::thread([this, items] {
      while (auto item = items->Receive()) {
        std::lock_guard lock(mu_);
        items_.push_back(*item);
        cv_.notify_all();
      }
    });
  }
  void Close() override {
    if (worker_.joinable()) worker_.join();
  }
  // Waits (generously) for an item with this path and action.
  ItemRef Wait(const std::string& path, event::ActionType action) {
    // Searches everything received so far, so an item that arrived before the call counts. The
    // result is the last match, or null after 15 seconds. An earlier item with the same path and
    // action would satisfy a later wait, so a test should wait for each pair once.
    std::unique_lock lock(mu_);
    ItemRef found;
    cv_.wait_for(lock, std::chrono::seconds(15), [&] {
      for (const auto& i : items_) {
        if (i->fullpath() == path && i->action() == action) found = i;
      }
      return found != nullptr;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ItemRef> items_;
  std::thread worker_;
};

// The run with the real watcher: after the scan, changes made to the share reach the item
// queue as CREATE, UPDATE, MOVE and DELETE.
TEST_F(NetworkerRunTest, WatcherFollowsChangesAfterTheScan) {
  auto recorder = std::make_shared<RecordingNotifier>();
  Options o = MakeOptions();
  o.notifier = recorder;
  watcher::Deps deps;
  deps.workers = pool.get();
  deps.logger = *o.logger;
  // Short delays keep the test quick while the real watcher still goes through its waiting steps.
  deps.timing.notifyDelay = std::chrono::milliseconds(20);
  deps.timing.confirmDelay = std::chrono::milliseconds(100);
  o.watcher = watcher::New("adaptive", 1000, 2, deps);
  auto n = New(std::move(o));
  ASSERT_TRUE(n.has_value());
  hx::Status result = hx::Fail("not run");
  std::thread t([&] { result = (*n)->Run(hx::Context::Background(), kId, "acme", share.string(), false); });
  // Items carry paths in the form FromNative produces, so the expected paths are converted the
  // same way before they are compared.
  auto win = [&](const std::string& rel) { return hx::winpath::FromNative((share / rel).string()); };
  ASSERT_TRUE(recorder->Wait(win("sub/b.txt"), event::SCAN));
  while (!sink->Has("Catchup process ended")) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // Each change waits for its item before the next one is made, because later steps build on
  // earlier ones: new.txt must have been reported as created before its deletion can be expected.
  std::ofstream(share / "new.txt") << "n";
  EXPECT_TRUE(recorder->Wait(win("new.txt"), event::CREATE));
  std::ofstream(share / "a.txt", std::ios::app) << "more";
  EXPECT_TRUE(recorder->Wait(win("a.txt"), event::UPDATE));
  fs::rename(share / "sub" / "b.txt", share / "sub" / "c.txt");
  // A move is looked up under the new path; the item's own path is the destination.
  EXPECT_TRUE(recorder->Wait(win("sub/c.txt"), event::MOVE));
  fs::remove(share / "new.txt");
  EXPECT_TRUE(recorder->Wait(win("new.txt"), event::DELETE));

  HX_ASSERT_OK(bridge->commands->Send("stop"));
  t.join();
  HX_EXPECT_OK(result);
}

}  // namespace
}  // namespace hx::scanner::networker
