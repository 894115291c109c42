// scanner/networker/scan/scan_testing.h: fakes and a fixture for the tests of the scan engine.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "pkg/errors/testing.h"
#include "pkg/winpath/winpath.h"
#include "scanner/networker/scan/root.h"
#include "scanner/networker/scan/supervisor/strategy/priority_queue.h"

namespace hx::scanner::scan {

inline hx::log::Logger QuietLogger() { return hx::log::Logger(hx::log::Level::kError, {}); }

struct CountingMetrics : Metrics {
  void AddScanError() override { ++scan; }
  void AddFileSystemError() override { ++fs; }
  // Atomic because jobs on several pool threads may report errors at the same time.
  std::atomic<int> scan{0}, fs{0};
};

// Lists `entries` files named e0, e1, ... in a directory that does not exist on disk.
class FakeEndlessReader final : public hx::os::DirReader {
 public:
  // Shared by all readers and not locked, so set it before the scan. SetUp puts it back to 0 for
  // the next test.
  static inline int entries = 0;
  hx::Result<std::vector<hx::os::DirEntry>> Read(std::size_t max) override {
    std::vector<hx::os::DirEntry> out;
    // With entries = 5 and max = 3, successive calls give e0 to e2, then e3 and e4, then an empty
    // vector. The position is kept per reader, so opening the directory again starts from e0.
    while (out.size() < max && next_ < entries) {
      hx::os::FileInfo info;
      info.size = 1;
      out.push_back({"e" + std::to_string(next_++), info});
    }
    return out;
  }
  hx::Status Close() override { return {}; }

 private:
  int next_ = 0;
};

// A reader that leaves out the identity the listing found, so that entries are identified
// through FileIdentity (and its injected failures).
class NoIdentityReader final : public hx::os::DirReader {
 public:
  explicit NoIdentityReader(std::unique_ptr<hx::os::DirReader> inner) : inner_(std::move(inner)) {}
  hx::Result<std::vector<hx::os::DirEntry>> Read(std::size_t max) override {
    auto entries = inner_->Read(max);
    // A failed read is passed on unchanged, and entries without info have nothing to strip.
    if (entries) {
      for (auto& e : *entries) {
        if (e.info) e.info->identity.reset();
      }
    }
    return entries;
  }
  hx::Status Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<hx::os::DirReader> inner_;
};

// The system's listing, with directories that fail to open and one endless directory.
class FakeListing final : public hx::os::DirListing {
 public:
  hx::Result<std::unique_ptr<hx::os::DirReader>> Open(const std::string& path) override {
    // Checked first, so a path that is both failing and endless fails. Paths here are in native
    // form and must match exactly.
    if (failOpen.contains(path)) return hx::Fail(hx::kPermissionDenied, "open " + path);
    if (path == endless) return std::unique_ptr<hx::os::DirReader>(new FakeEndlessReader());
    auto reader = hx::os::DefaultDirListing().Open(path);
    // An open error is returned as it is; only a working reader is wrapped.
    if (!reader || keepIdentity) return reader;
    return std::unique_ptr<hx::os::DirReader>(new NoIdentityReader(std::move(*reader)));
  }
  hx::Result<hx::os::FileInfo> Stat(const std::string& path) override {
    // Stat fails for the same paths as Open, so a locked directory looks locked whichever call
    // comes first.
    if (failOpen.contains(path)) return hx::Fail(hx::kPermissionDenied, "stat " + path);
    return hx::os::DefaultDirListing().Stat(path);
  }
  // Read by pool threads without a lock, so change it only while no scan is running.
  std::set<std::string> failOpen;
  std::string endless = "\x01";
  bool keepIdentity = false;
};

// The system's identity, failing a path a given number of times first.
class FakeIdentity final : public hx::os::FileIdentity {
 public:
  hx::Result<hx::os::FileIndex> Of(const std::string& path) override {
    {
      // Covers the counters only. The system lookup below runs outside the lock, so parallel jobs
      // do not wait for each other's disk access.
      std::lock_guard<std::mutex> guard(mu);
      // Counts each call, including those that are made to fail.
      calls[path]++;
      auto it = failures.find(path);
      if (it != failures.end() && it->second > 0) {
        // With failures[path] = 2, the first two calls fail and the third goes through, which lets
        // a test follow the retries.
        it->second--;
        return hx::Fail(failWith, "open " + path + ": sharing violation");
      }
    }
    // A prefix match, because the invented files lie below the endless directory. The empty check
    // is needed since every path starts with an empty string, which would give all files invented
    // ids.
    if (!endless.empty() && path.starts_with(endless)) {
      // Hashing the path gives the same id on each call within a run, without touching the disk.
      return hx::os::FileIndex{static_cast<std::uint32_t>(std::hash<std::string>{}(path)), 1};
    }
    return hx::os::DefaultFileIdentity().Of(path);
  }
  // Neither counted nor made to fail: the injected failures apply to Of alone.
  hx::Result<hx::os::FileIndex> OfTarget(const std::string& path) override {
    return hx::os::DefaultFileIdentity().OfTarget(path);
  }
  std::mutex mu;
  std::map<std::string, int> failures;
  std::map<std::string, int> calls;
  std::error_code failWith = hx::kIO;
  std::string endless;
};

// A memory store that can fail one key's writes and notices use after the run closed it.
class FaultDb final : public store::KeyValueDb {
 public:
  // Does not set closed. A test sets that flag itself to mark the moment from which use is
  // counted.
  hx::Status Close(const hx::Context& ctx) override { return inner_->Close(ctx); }
  hx::Result<std::string> Get(const hx::Context& ctx, const store::ItemKey& key) override {
    touch();
    if (failGet) return hx::Fail(hx::kIO, "get " + key);
    return inner_->Get(ctx, key);
  }
  hx::Status Set(const hx::Context& ctx, const store::ItemKey& key,
                 std::string_view value) override {
    // Comes before the injected failure, so a write that is refused still counts as use after
    // close.
    touch();
    if (key == failSetKey) return hx::Fail(hx::kIO, "write " + key);
    return inner_->Set(ctx, key, value);
  }
  hx::Status Unset(const hx::Context& ctx, const store::ItemKey& key) override {
    touch();
    return inner_->Unset(ctx, key);
  }
  // A plain string read by the jobs, so set it before the scan. The flags below are atomic and can
  // change while jobs run.
  std::string failSetKey;
  std::atomic<bool> failGet{false};
  std::atomic<bool> closed{false};
  std::atomic<int> usedAfterClose{0};

 private:
  // Only counts and lets the operation go on, so a late job shows up in the test's final check
  // instead of changing the walk.
  void touch() {
    if (closed) ++usedAfterClose;
  }
  std::unique_ptr<store::KeyValueDb> inner_ = store::NewMemory();
};

// Gives each test its own directory, pool, stores and queue, and builds Roots wired to them. Paths
// are given relative to dir_; Native and Win turn them into the two forms the code under test
// uses.
class ScanFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running side by side apart. Leftovers under
    // the same name are removed first.
    dir_ = std::filesystem::temp_directory_path() /
           ("hx-scan-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    FakeEndlessReader::entries = 0;
  }
  void TearDown() override {
    // Must come first: pool_ is declared before the stores, listing and queue, so it would
    // otherwise be destroyed after them while jobs might still use them. It also ends the jobs
    // before their files are deleted.
    pool_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Each call shares the fixture's stores, queue, metrics and supervisor, so a second Root
  // continues from the first one's records. Without a path the root is dir_ itself.
  std::unique_ptr<Root> NewRoot(std::vector<Option> extra = {}, std::string path = "") {
    std::vector<Option> options = {WithScanNotify(queue_),
                                   WithLookupDB(lookup_),
                                   WithReport(metrics_),
                                   WithFileSystem(&listing_, &identity_),
                                   WithIdRetryDelay(std::chrono::milliseconds(1)),
                                   WithLogger(QuietLogger()),
                                   WithCuckooCapacity(1 << 16)};
    // Extra options go last, after the fixture's defaults.
    options.insert(options.end(), extra.begin(), extra.end());
    return Root::New(path.empty() ? Win("") : path, *pool_, db_, supervisor_, options);
  }

  std::string Native(const std::string& rel) const {
    // Joining an empty name would add a trailing separator, and the result would no longer equal
    // the path as it is listed.
    return rel.empty() ? dir_.string() : (dir_ / rel).string();
  }
  std::string Win(const std::string& rel) const { return hx::winpath::FromNative(Native(rel)); }
  std::vector<std::string> WinPaths(std::initializer_list<const char*> rels) const {
    std::vector<std::string> out;
    for (const char* r : rels) out.push_back(Win(r));
    return out;
  }
  void MakeDir(const std::string& rel) { std::filesystem::create_directories(dir_ / rel); }
  void MakeFile(const std::string& rel, const std::string& content = "") {
    // The parent directory must already exist; otherwise the stream fails silently and no file
    // appears. Empty content still creates the file.
    std::ofstream(dir_ / rel) << content;
  }

  // The stored batch count of a directory, -1 when it has none.
  int Count(const std::string& winDir) {
    auto value = db_->Get(ctx_, store::MakeItemKey(winDir));
    // A failed read also ends up here, as does a value that cannot be parsed below, so -1 does not
    // by itself prove that the record is absent.
    if (!value) return -1;
    auto n = store::readBatchCount(*value);
    return n ? *n : -1;
  }
  event::ItemList Batch(const std::string& winDir, int n) {
    event::ItemList list;
    auto value = db_->Get(ctx_, store::MakeBatchKey(store::MakeItemKey(winDir), n));
    // A missing record leaves the list empty, just like a stored empty batch. Use Count to tell
    // them apart.
    if (value) list.ParseFromString(*value);
    return list;
  }
  std::vector<ItemRef> Drain(ItemQueue* q = nullptr) {
    if (q == nullptr) q = queue_.get();
    std::vector<ItemRef> out;
    while (auto item = q->TryReceive()) out.push_back(*item);
    return out;
  }

  std::filesystem::path dir_;
  hx::Context ctx_;
  // A child of ctx_, so a test can stop the pool while the scan's own context stays live.
  hx::Context poolCtx_ = hx::Context::WithCancel(ctx_);
  std::unique_ptr<hx::Pool> pool_ = std::make_unique<hx::Pool>(poolCtx_, QuietLogger(), 8);
  std::shared_ptr<FaultDb> db_ = std::make_shared<FaultDb>();
  std::shared_ptr<FaultDb> lookup_ = std::make_shared<FaultDb>();
  std::shared_ptr<CountingMetrics> metrics_ = std::make_shared<CountingMetrics>();
  // Every directory is due at once, so no due time is computed from the disk.
  std::shared_ptr<Supervisor> supervisor_ = std::make_shared<Supervisor>(
      std::make_shared<strategy::PriorityQueue>(
          [](const std::string&) { return strategy::Clock::now(); }));
  // Large enough for the 70000 entries of the endless directory, with no reader draining the queue
  // during the scan.
  std::shared_ptr<ItemQueue> queue_ = std::make_shared<ItemQueue>(200000);
  FakeListing listing_;
  FakeIdentity identity_;
};

}  // namespace hx::scanner::scan
