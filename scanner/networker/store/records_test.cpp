#include "scanner/networker/store/records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "pkg/errors/testing.h"

namespace hx::scanner::store {
namespace {

using ::hx::testing::ErrorIs;
using ::hx::testing::IsOkAndHolds;

struct Counters : ErrorCounters {
  void AddScanError() override { ++scan; }
  void AddFileSystemError() override { ++fs; }
  std::atomic<int> scan{0}, fs{0};
};

event::Item Named(const std::string& path) {
  event::Item item;
  item.set_fullpath(path);
  item.set_item_id("1fa502002e00000100");
  item.set_size(7);
  return item;
}

class RecordsTest : public ::testing::Test {
 protected:
  hx::Context ctx_;
  std::unique_ptr<KeyValueDb> db_ = NewMemory();
  Counters counters_;
  Records records_{*db_, &counters_, hx::log::Logger(hx::log::Level::kError, {})};

  void SaveDir(const std::string& path, int batches) {
    const ItemKey key = MakeItemKey(path);
    for (int n = 1; n <= batches; ++n) {
      event::ItemList list;
      *list.add_items() = Named(path + "\\f" + std::to_string(n));
      HX_ASSERT_OK(records_.SaveBatch(ctx_, list, MakeBatchKey(key, n)));
    }
    HX_ASSERT_OK(records_.SaveTotalBatchesForPath(ctx_, key, batches));
  }
};

TEST_F(RecordsTest, KeysFollowTheStoredLayout) {
  EXPECT_EQ(MakeItemKey(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_NE(MakeItemKey(R"(\\s\sh\a)"), MakeItemKey(R"(\\s\sh\a\)"));
  EXPECT_EQ(MakeBatchKey("abc", 12), "abc__12");
}

TEST_F(RecordsTest, EmptyDirectoryHasCountOneAndAnEmptyFirstBatch) {
  HX_ASSERT_OK(records_.ProcessEmptyDir(ctx_, R"(\\s\sh\empty)"));
  const ItemKey key = MakeItemKey(R"(\\s\sh\empty)");
  EXPECT_THAT(db_->Get(ctx_, key), IsOkAndHolds(std::string("\x01\x00", 2)));
  EXPECT_THAT(db_->Get(ctx_, MakeBatchKey(key, 1)), IsOkAndHolds(std::string()));
}

TEST_F(RecordsTest, CountValueIsTwoBytesAndCheckedOnRead) {
  EXPECT_THAT(readBatchCount(std::string("\x34\x12\xff", 3)), IsOkAndHolds(0x1234));
  auto short_value = readBatchCount("\x01");
  EXPECT_THAT(short_value, ErrorIs(hx::kCorrupt));
  EXPECT_EQ(short_value.error().message(), "corrupt batch count value\nexpected 2 bytes, got 1");
}

// The stored form has two bytes: a count that does not fit is refused, not wrapped.
TEST_F(RecordsTest, CountAboveTheTwoByteLimitIsRefused) {
  const ItemKey key = MakeItemKey("d");
  HX_ASSERT_OK(records_.SaveTotalBatchesForPath(ctx_, key, 65535));
  EXPECT_THAT(records_.GetNumberOfBatches(ctx_, key), IsOkAndHolds(65535));
  EXPECT_THAT(records_.SaveTotalBatchesForPath(ctx_, key, 65536), ErrorIs(hx::kLimitReached));
  EXPECT_THAT(records_.GetNumberOfBatches(ctx_, key), IsOkAndHolds(65535));
}

TEST_F(RecordsTest, ClearDirDeletesTheCountAndEveryBatchOnly) {
  SaveDir("a", 3);
  SaveDir("b", 1);
  HX_ASSERT_OK(records_.ClearDir(ctx_, "a"));
  const ItemKey key = MakeItemKey("a");
  EXPECT_THAT(db_->Get(ctx_, key), ErrorIs(kNotFound));
  for (int n = 1; n <= 3; ++n) EXPECT_THAT(db_->Get(ctx_, MakeBatchKey(key, n)), ErrorIs(kNotFound));
  HX_EXPECT_OK(db_->Get(ctx_, MakeBatchKey(MakeItemKey("b"), 1)));
  EXPECT_THAT(records_.ClearDir(ctx_, "a"), ErrorIs(kNotFound));  // nothing left to read
}

TEST_F(RecordsTest, MissingBatchEndsTheSequenceAndIsCounted) {
  SaveDir("d", 3);
  HX_ASSERT_OK(db_->Unset(ctx_, MakeBatchKey(MakeItemKey("d"), 2)));
  std::vector<int> seen;
  HX_ASSERT_OK(records_.GetBatches(ctx_, "d", [&](std::uint16_t n, event::ItemList&) {
    seen.push_back(n);
    return true;
  }));
  EXPECT_EQ(seen, std::vector<int>{1});
  EXPECT_EQ(counters_.scan, 2);
}

TEST_F(RecordsTest, GetDirYieldsItemsInOrderAndStopsOnRequest) {
  SaveDir("d", 3);
  std::vector<std::string> paths;
  HX_ASSERT_OK(records_.GetDir(ctx_, "d", [&](event::Item& item) {
    paths.push_back(item.fullpath());
    return paths.size() < 2;
  }));
  EXPECT_EQ(paths, (std::vector<std::string>{"d\\f1", "d\\f2"}));
  EXPECT_THAT(records_.GetDir(ctx_, "absent", [](event::Item&) { return true; }),
              ErrorIs(kNotFound));
}

TEST_F(RecordsTest, EncodedListDecodesAsItemList) {
  event::Item a = Named("x"), b = Named("y");
  const event::Item* items[] = {&a, &b};
  event::ItemList list;
  ASSERT_TRUE(list.ParseFromString(EncodeItemList(items)));
  ASSERT_EQ(list.items_size(), 2);
  EXPECT_EQ(list.items(1).fullpath(), "y");
  std::string reference;
  *list.mutable_items(0) = a;
  ASSERT_TRUE(list.SerializeToString(&reference));
  EXPECT_EQ(EncodeItemList(items), reference);
}

}  // namespace
}  // namespace hx::scanner::store
