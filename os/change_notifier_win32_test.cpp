// The Windows notifier's answer to each kind of failed read: a completion of a real read is
// turned into a failure by the notifier's completion hook.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/change_notifier.h"
#include "os/testing/temp_dir.h"

namespace hx::os {
namespace {

namespace fs = std::filesystem;

// Turns the next completed read into a failure with `next`, once.
struct Injector {
  std::atomic<std::uint32_t> next{0};
  std::atomic<int> injected{0};
};

class ChangeNotifierFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto n = NewChangeNotifierWithHook(1000, [inj = injector_](std::uint32_t& error, std::uint32_t&) {
      if (const std::uint32_t e = inj->next.exchange(0); e != 0) {
        error = e;
        ++inj->injected;
      }
    });
    ASSERT_TRUE(n.has_value()) << n.error().message();
    notifier_ = std::move(*n);
    ASSERT_TRUE(notifier_->AddWith(dir_, {.recursive = true}).has_value());
  }
  void TearDown() override {
    if (notifier_) (void)notifier_->Close();
  }

  // Fails the read that reports the next change (a file made) with `error`, and waits until it
  // did.
  void FailNextRead(std::uint32_t error, const std::string& file) {
    const int before = injector_->injected.load();
    injector_->next = error;
    std::ofstream(fs::path(dir_) / file) << "x";
    ASSERT_TRUE(Eventually([&] { return injector_->injected.load() == before + 1; }));
  }

  // Takes events until one matches; bounded (a failure, not a timing figure).
  std::optional<ChangeEvent> WaitFor(const std::string& name, std::uint32_t op) {
    std::optional<ChangeEvent> found;
    (void)Eventually([&] {
      while (auto ev = notifier_->Events().TryReceive()) {
        seen_.push_back(*ev);
        if (ev->Name == name && ev->Has(op)) {
          found = *ev;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<hx::Error> WaitError() {
    std::optional<hx::Error> found;
    (void)Eventually([&] {
      if (auto err = notifier_->Errors().TryReceive()) found = *err;
      return found.has_value();
    });
    return found;
  }
  template <class Pred>
  static bool Eventually(Pred pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // The watch reads again once its directory is added again: a later change is reported.
  void ReadsAgainAfterAdd() {
    ASSERT_TRUE(notifier_->AddWith(dir_, {.recursive = true}).has_value());
    std::ofstream(fs::path(dir_) / "after") << "y";
    EXPECT_TRUE(WaitFor(P("after"), ChangeOp::kCreate)) << Seen();
  }
  bool SawRemoveOfRoot() const {
    for (const auto& ev : seen_) {
      if (ev.Name == dir_ && ev.Has(ChangeOp::kRemove)) return true;
    }
    return false;
  }
  std::string P(const std::string& name) const { return (fs::path(dir_) / name).string(); }
  std::string Seen() const {
    std::string out;
    for (const auto& ev : seen_) out += "\n  " + ev.String();
    return out;
  }

  testing::TempDir tmp_{"hx-notify-fault"};
  std::string dir_ = fs::path(tmp_.path()).make_preferred().string();
  std::shared_ptr<Injector> injector_ = std::make_shared<Injector>();
  std::unique_ptr<ChangeNotifier> notifier_;
  std::vector<ChangeEvent> seen_;
};

// A share whose connection dropped, and other failures: the error goes to Errors() for the
// caller to reconnect; no REMOVE of the root, the watch stays listed, and adding its directory
// again arms it.
TEST_F(ChangeNotifierFaultTest, OtherFailuresGoToErrorsAndAnAddReadsAgain) {
  for (std::uint32_t code : {ERROR_NETNAME_DELETED, ERROR_UNEXP_NET_ERR, ERROR_INVALID_PARAMETER}) {
    SCOPED_TRACE(code);
    FailNextRead(code, "f" + std::to_string(code));
    auto err = WaitError();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->message().starts_with("GetQueuedCompletionPort: ")) << err->message();
    EXPECT_GT(err->message().size(), std::string("GetQueuedCompletionPort: ").size());
    EXPECT_EQ(notifier_->WatchList(), std::vector<std::string>{dir_});
    ReadsAgainAfterAdd();
    EXPECT_FALSE(SawRemoveOfRoot()) << Seen();
    std::filesystem::remove(fs::path(dir_) / "after");
    ASSERT_TRUE(WaitFor(P("after"), ChangeOp::kRemove)) << Seen();
  }
}

// A cancelled read is passed over: nothing on either queue.
TEST_F(ChangeNotifierFaultTest, AbortedReadIsPassedOver) {
  FailNextRead(ERROR_OPERATION_ABORTED, "f");
  ReadsAgainAfterAdd();
  EXPECT_FALSE(SawRemoveOfRoot()) << Seen();
  // The reader handles completions in order: an error of the aborted one would be queued by now.
  EXPECT_FALSE(notifier_->Errors().TryReceive().has_value());
}

// Access denied on a completion: the directory went; its REMOVE, and the watch is dropped.
TEST_F(ChangeNotifierFaultTest, AccessDeniedIsTheDirectoryGone) {
  FailNextRead(ERROR_ACCESS_DENIED, "f");
  EXPECT_TRUE(WaitFor(dir_, ChangeOp::kRemove)) << Seen();
  EXPECT_TRUE(notifier_->WatchList().empty());
}

// More data than the buffer held: what the first 24 bytes hold is decoded (one record with a
// short name), and the watch reads on.
TEST_F(ChangeNotifierFaultTest, MoreDataDecodesTheFirstBytesAndReadsOn) {
  FailNextRead(ERROR_MORE_DATA, "f");
  EXPECT_TRUE(WaitFor(P("f"), ChangeOp::kCreate)) << Seen();
  std::ofstream(fs::path(dir_) / "next") << "y";
  EXPECT_TRUE(WaitFor(P("next"), ChangeOp::kCreate)) << Seen();
}

}  // namespace
}  // namespace hx::os
