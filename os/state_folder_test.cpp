#include "os/state_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace hx::os {
namespace {

namespace fs = std::filesystem;

class StateFolderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  fs::path base_ =
      fs::temp_directory_path() /
      ("hx-state-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::string folder_ = (base_ / "state").string();
};

TEST_F(StateFolderTest, FilesAreReplacedWholeAndRemovedUnderTheLock) {
  auto lock = LockStateFolder(folder_);
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  EXPECT_TRUE(fs::is_directory(folder_));
  ASSERT_TRUE(ReplaceStateFile(*lock, "a", "first").has_value());
  ASSERT_TRUE(ReplaceStateFile(*lock, "a", std::string(3000000, 'x')).has_value());
  auto read = ReadStateFile(folder_, "a");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size(), 3000000u);
  ASSERT_TRUE(RemoveStateFile(*lock, "a").has_value());
  EXPECT_TRUE(RemoveStateFile(*lock, "a").has_value());  // already gone
  auto missing = ReadStateFile(folder_, "a");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(hx::is(missing.error(), hx::kNotFound)) << missing.error().message();
  std::size_t left = 0;
  for (const auto& entry : fs::directory_iterator(folder_))
    left += entry.path().filename() != "lock";
  EXPECT_EQ(left, 0u);  // no scratch file stays behind
}

TEST_F(StateFolderTest, ASecondLockWaitsForTheFirst) {
  auto first = LockStateFolder(folder_);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  std::atomic<bool> taken{false};
  std::thread other([&] {
    auto second = LockStateFolder(folder_);
    EXPECT_TRUE(second.has_value());
    taken = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(taken.load());
  { auto released = std::move(*first); }
  other.join();
  EXPECT_TRUE(taken.load());
}

}  // namespace
}  // namespace hx::os
