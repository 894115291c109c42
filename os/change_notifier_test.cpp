#include "os/change_notifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "os/testing/platform.h"
#include "os/testing/temp_dir.h"

namespace hx::os {
namespace {

namespace fs = std::filesystem;

class ChangeNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto n = NewBufferedChangeNotifier(1000);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    notifier_ = std::move(*n);
  }
  void TearDown() override {
    if (notifier_) (void)notifier_->Close();
  }
  // `rel` (with "/" separators) below the test folder, native.
  std::string P(const std::string& rel) const {
    return (dir_ / fs::path(rel).make_preferred()).string();
  }

  // Takes events until one matches, or gives up after a generous time (a failure, not a timing
  // figure).
  std::optional<ChangeEvent> WaitFor(const std::string& name, std::uint32_t op) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      auto ev = notifier_->Events().TryReceive();
      if (ev && ev->Name == name && ev->Has(op)) return *ev;
      if (!ev) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

  static void Write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::app) << text;
  }

  // A file made, written, renamed into the folder above and removed, below a/b.
  void CreateWriteRenameRemove() {
    Write(dir_ / "a" / "b" / "f", "x");
    EXPECT_TRUE(WaitFor(P("a/b/f"), ChangeOp::kCreate));
    Write(dir_ / "a" / "b" / "f", "more");
    EXPECT_TRUE(WaitFor(P("a/b/f"), ChangeOp::kWrite));

    fs::rename(dir_ / "a/b/f", dir_ / "a/g");
    EXPECT_TRUE(WaitFor(P("a/b/f"), ChangeOp::kRename));
    auto created = WaitFor(P("a/g"), ChangeOp::kCreate);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->renamedFrom, P("a/b/f"));

    fs::remove(dir_ / "a/g");
    EXPECT_TRUE(WaitFor(P("a/g"), ChangeOp::kRemove));
  }

  testing::TempDir tmp_{"hx-notify"};
  fs::path dir_ = tmp_.path();
  std::unique_ptr<ChangeNotifier> notifier_;
};

TEST_F(ChangeNotifierTest, ReportsCreateWriteRenameRemoveInTheWholeTree) {
  fs::create_directories(dir_ / "a" / "b");
  ASSERT_TRUE(notifier_->AddWith(dir_.string(), {.recursive = true}).has_value());
  HX_SKIP_UNDER_WINE("a recursive watch misses subfolders that existed before it");

  CreateWriteRenameRemove();
}

// The same in a tree made after the watch began.
// A rename between two watched folders comes as two halves that a read may split; every
// arrival must still name where it came from.
TEST_F(ChangeNotifierTest, EveryRenameBetweenFoldersKeepsItsOrigin) {
  fs::create_directories(dir_ / "a" / "b");
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) Write(dir_ / "a" / "b" / std::to_string(i), "x");
  ASSERT_TRUE(notifier_->AddWith(dir_.string(), {.recursive = true}).has_value());
  HX_SKIP_UNDER_WINE("a recursive watch misses subfolders that existed before it");

  // Spaced out, so that the reader waits for each rename and wakes at its first half.
  for (int i = 0; i < kFiles; ++i) {
    fs::rename(dir_ / "a" / "b" / std::to_string(i), dir_ / "a" / std::to_string(i));
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  int arrived = 0;
  std::vector<std::string> orphans;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (arrived < kFiles && std::chrono::steady_clock::now() < until) {
    auto ev = notifier_->Events().TryReceive();
    if (!ev) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    if (!ev->Has(ChangeOp::kCreate) || fs::path(ev->Name).parent_path() != dir_ / "a") continue;
    ++arrived;
    const std::string name = fs::path(ev->Name).filename().string();
    if (ev->renamedFrom != P("a/b/" + name)) orphans.push_back(name);
  }
  EXPECT_EQ(arrived, kFiles);
  EXPECT_TRUE(orphans.empty()) << orphans.size() << " arrivals without their origin, first "
                               << orphans.front();
}

TEST_F(ChangeNotifierTest, ReportsCreateWriteRenameRemoveInNewSubfolders) {
  ASSERT_TRUE(notifier_->AddWith(dir_.string(), {.recursive = true}).has_value());
  fs::create_directories(dir_ / "a" / "b");
  EXPECT_TRUE(WaitFor(P("a/b"), ChangeOp::kCreate));

  CreateWriteRenameRemove();
}

TEST_F(ChangeNotifierTest, FollowsNewAndRenamedDirectories) {
  ASSERT_TRUE(notifier_->AddWith(dir_.string(), {.recursive = true}).has_value());
  fs::create_directories(dir_ / "new");
  EXPECT_TRUE(WaitFor(P("new"), ChangeOp::kCreate));
  Write(dir_ / "new" / "f", "x");
  EXPECT_TRUE(WaitFor(P("new/f"), ChangeOp::kCreate));

  fs::create_directories(dir_ / "new" / "sub");
  EXPECT_TRUE(WaitFor(P("new/sub"), ChangeOp::kCreate));
  fs::rename(dir_ / "new", dir_ / "renamed");
  auto moved = WaitFor(P("renamed"), ChangeOp::kCreate);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->renamedFrom, P("new"));
  // The watches below the renamed directory report under its new path.
  HX_SKIP_UNDER_WINE("names below a renamed subfolder come under the folder's old name");
  Write(dir_ / "renamed" / "sub" / "h", "x");
  EXPECT_TRUE(WaitFor(P("renamed/sub/h"), ChangeOp::kCreate));
}

TEST_F(ChangeNotifierTest, DirectoryMovedInIsWatched) {
  fs::create_directories(dir_ / "watched");
  fs::create_directories(dir_ / "outside" / "d");
  ASSERT_TRUE(notifier_->AddWith(P("watched"), {.recursive = true}).has_value());
  fs::rename(dir_ / "outside" / "d", dir_ / "watched" / "d");
  auto in = WaitFor(P("watched/d"), ChangeOp::kCreate);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->renamedFrom, "");
  HX_SKIP_UNDER_WINE("a recursive watch misses subfolders moved into it");
  Write(dir_ / "watched" / "d" / "f", "x");
  EXPECT_TRUE(WaitFor(P("watched/d/f"), ChangeOp::kCreate));
}

TEST_F(ChangeNotifierTest, WatchedRootRemovedIsReported) {
  fs::create_directories(dir_ / "root");
  ASSERT_TRUE(notifier_->AddWith(P("root"), {.recursive = true}).has_value());
  HX_SKIP_UNDER_WINE("a watched folder stays while its watch handle is open, and nothing reports it");
  fs::remove_all(dir_ / "root");
  EXPECT_TRUE(WaitFor(P("root"), ChangeOp::kRemove));
}

TEST_F(ChangeNotifierTest, AddAndRemoveErrors) {
  auto missing = notifier_->Add(P("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(hx::is(missing.error(), hx::kNotFound));

  auto notWatched = notifier_->Remove(dir_.string());
  ASSERT_FALSE(notWatched.has_value());
  EXPECT_EQ(notWatched.error().message(),
            "vantrel: can't remove non-existent watch: " + dir_.string());

  ASSERT_TRUE(notifier_->Add(dir_.string()).has_value());
  ASSERT_TRUE(notifier_->Add(dir_.string()).has_value());  // merged into the first
  EXPECT_EQ(notifier_->WatchList(), std::vector<std::string>{dir_.string()});
  EXPECT_FALSE(notifier_->Remove(dir_.string(), /*recursive=*/true).has_value());
  EXPECT_TRUE(notifier_->Remove(dir_.string()).has_value());
  EXPECT_TRUE(notifier_->WatchList().empty());
}

TEST_F(ChangeNotifierTest, CloseEndsQueuesAndRefusesRequests) {
  ASSERT_TRUE(notifier_->Add(dir_.string()).has_value());
  EXPECT_TRUE(notifier_->Close().has_value());
  EXPECT_TRUE(notifier_->Close().has_value());
  auto add = notifier_->Add(dir_.string());
  ASSERT_FALSE(add.has_value());
  EXPECT_EQ(add.error().message(), "vantrel: watcher already closed");
  EXPECT_TRUE(notifier_->Remove(dir_.string()).has_value());
  EXPECT_TRUE(notifier_->WatchList().empty());
  EXPECT_TRUE(hx::is(notifier_->Events().Receive().error(), hx::kClosed));
  EXPECT_TRUE(hx::is(notifier_->Errors().Receive().error(), hx::kClosed));
}

// The reader stalls on a full event queue; an Add handed to it meanwhile must still be
// answered when the notifier closes, not left waiting for ever.
TEST(ChangeNotifierCloseTest, RequestPendingAtCloseIsAnswered) {
  testing::TempDir tmp("hx-notify");
  const fs::path dir = tmp.path();
  auto n = NewBufferedChangeNotifier(1);
  ASSERT_TRUE(n.has_value());
  auto& notifier = **n;
  ASSERT_TRUE(notifier.Add(dir.string()).has_value());
  for (int i = 0; i < 5; ++i) std::ofstream(dir / ("f" + std::to_string(i))) << "x";
  while (notifier.Events().Size() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // More events than the full queue can take, so the reader is stuck handing one over.
  for (int i = 5; i < 10; ++i) std::ofstream(dir / ("f" + std::to_string(i))) << "x";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  auto pending = std::async(std::launch::async, [&] { return notifier.Add(dir.string()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets the request reach the list
  EXPECT_TRUE(notifier.Close().has_value());
  // What matters is that the caller gets an answer; on a very slow machine the reader may still
  // have taken the request before it stalled, and then the add simply succeeded.
  auto result = pending.get();
  if (!result) {
    EXPECT_TRUE(hx::is(result.error(), hx::kClosed));
  }
}

TEST(ChangeOpTest, Texts) {
  const struct {
    std::uint32_t bits;
    const char* want;
  } kCases[] = {
      {0, "[no events]"},
      {ChangeOp::kCreate, "CREATE"},
      {ChangeOp::kRename | ChangeOp::kCreate | ChangeOp::kWrite, "CREATE|WRITE|RENAME"},
      {ChangeOp::kChmod | ChangeOp::kRemove | ChangeOp::kCloseRead, "REMOVE|CLOSE_READ|CHMOD"},
  };
  for (const auto& c : kCases) EXPECT_EQ(ChangeOp{c.bits}.String(), c.want) << c.bits;

  ChangeEvent ev{.Name = "C:\\a \"b\"", .Op = {ChangeOp::kCreate}, .renamedFrom = {}};
  EXPECT_EQ(ev.String(), "CREATE        \"C:\\\\a \\\"b\\\"\"");
  ev.renamedFrom = "C:\\x";
  EXPECT_EQ(ev.String(), "CREATE        \"C:\\\\a \\\"b\\\"\" \u2190 \"C:\\\\x\"");
  EXPECT_TRUE(ev.Has(ChangeOp::kCreate | ChangeOp::kWrite));
  EXPECT_FALSE(ev.Has(ChangeOp::kWrite));
}

}  // namespace
}  // namespace hx::os
