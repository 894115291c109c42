#include "os/win_records.h"

#include <gtest/gtest.h>

#include <vector>

namespace hx::os::win {
namespace {

struct Decoded {
  std::vector<Event> events;
  std::vector<std::string> errors;
};

std::shared_ptr<Watch> NewWatch(std::uint64_t index, std::string path) {
  auto w = std::make_shared<Watch>();
  w->volume = 7;
  w->index = index;
  w->path = std::move(path);
  w->mask = kAllEvents;
  return w;
}

class WinRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = NewWatch(1, "C:\\share");
    root_->recurse = true;
    table_.Insert(root_);
  }
  Decoded Decode(const std::string& buf, std::uint32_t n) {
    Decoded d;
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), buf.size());
    DecodeRecords(table_, *root_, bytes, n, [&](Event e) { d.events.push_back(std::move(e)); },
                  [&](hx::Error e) { d.errors.push_back(e.message()); });
    return d;
  }
  Decoded Decode(const std::string& buf) { return Decode(buf, static_cast<std::uint32_t>(buf.size())); }

  WatchTable table_;
  std::shared_ptr<Watch> root_;
};

TEST_F(WinRecordsTest, RecordsOfTheRecursiveWatchGiveTheirEvents) {
  std::string buf;
  AppendRecord(buf, kActionAdded, u"a\\b\\file", false);
  AppendRecord(buf, kActionRemoved, u"x", false);
  AppendRecord(buf, kActionModified, u"x", false);
  AppendRecord(buf, kActionRenamedOldName, u"old", false);
  AppendRecord(buf, kActionRenamedNewName, u"new", false);
  AppendRecord(buf, 99, u"ignored", true);
  auto d = Decode(buf);
  ASSERT_TRUE(d.errors.empty());
  ASSERT_EQ(d.events.size(), 5u);
  EXPECT_EQ(d.events[0].String(), Event({"C:\\share\\a\\b\\file", {Op::kCreate}, ""}).String());
  EXPECT_EQ(d.events[1].Name, "C:\\share\\x");
  EXPECT_EQ(d.events[1].Op.bits, Op::kRemove);
  EXPECT_EQ(d.events[2].Op.bits, Op::kWrite);
  EXPECT_EQ(d.events[3].Name, "C:\\share\\old");
  EXPECT_EQ(d.events[3].Op.bits, Op::kRename);
  EXPECT_EQ(d.events[4].Name, "C:\\share\\new");
  EXPECT_EQ(d.events[4].Op.bits, Op::kCreate);
  EXPECT_EQ(d.events[4].renamedFrom, "C:\\share\\old");
}

TEST_F(WinRecordsTest, NewNameWithoutAnOldOneHasNoFormerPath) {
  std::string buf;
  AppendRecord(buf, kActionRenamedNewName, u"y", true);
  auto d = Decode(buf);
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.events[0].renamedFrom, "");
}

TEST_F(WinRecordsTest, RenamedDirectoryRewritesTheWatchesBelowIt) {
  auto sub = NewWatch(2, "C:\\share\\dir1\\sub");
  auto sibling = NewWatch(3, "C:\\share\\dir10");
  table_.Insert(sub);
  table_.Insert(sibling);
  std::string buf;
  AppendRecord(buf, kActionRenamedOldName, u"dir1", false);
  AppendRecord(buf, kActionRenamedNewName, u"dir2", true);
  Decode(buf);
  EXPECT_EQ(sub->path, "C:\\share\\dir2\\sub");
  EXPECT_EQ(sibling->path, "C:\\share\\dir10");
  EXPECT_EQ(table_.Size(), 3u);
}

TEST_F(WinRecordsTest, OverflowAndShortBuffers) {
  auto none = Decode("", 0);
  EXPECT_TRUE(none.events.empty());
  EXPECT_EQ(none.errors, std::vector<std::string>{"vantrel: queue or buffer overflow"});

  // More data than the buffer held: only what starts below the 24 delivered bytes is read.
  std::string buf;
  AppendRecord(buf, kActionAdded, u"ab", false);  // 16 bytes
  AppendRecord(buf, kActionAdded, u"cd", false);  // starts at 16
  AppendRecord(buf, kActionAdded, u"ef", true);   // starts at 32
  auto more = Decode(buf, 24);
  ASSERT_EQ(more.events.size(), 2u);
  EXPECT_EQ(more.errors, std::vector<std::string>{
                             "Windows system assumed buffer larger than it is, events have likely been missed"});
}

TEST_F(WinRecordsTest, NamesAreConvertedFromUtf16) {
  std::string buf;
  AppendRecord(buf, kActionAdded, std::u16string(u"\u00e9t\u00e9 ") + char16_t(0xD83D) + char16_t(0xDE00) +
                                      char16_t(0xD800) + u"x",
               true);
  auto d = Decode(buf);
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.events[0].Name, "C:\\share\\\u00e9t\u00e9 \U0001F600\uFFFDx");
}

TEST(WinFlagsTest, FiltersAndOps) {
  EXPECT_EQ(NotifyFilter(kAllEvents), 0x13u);
  EXPECT_EQ(NotifyFilter(kModify), 0x10u);
  EXPECT_EQ(NotifyFilter(kDeleteSelf), 0u);
  EXPECT_EQ(FlagsToOp(kMovedTo | kModify).bits, Op::kCreate | Op::kWrite);
  EXPECT_EQ(FlagsToOp(kDeleteSelf).bits, Op::kRemove);
  EXPECT_EQ(FlagsToOp(kMoveSelf).bits, Op::kRename);
  EXPECT_EQ(ActionFlag(9), 0u);
}

}  // namespace
}  // namespace hx::os::win
