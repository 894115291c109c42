#include <gtest/gtest.h>

#include "pkg/errors/testing.h"
#include "scanner/networker/scan/root.h"
#include "scanner/networker/scan/scan_testing.h"

namespace hx::scanner::scan {
namespace {

using ::hx::testing::ErrorIs;
using ::testing::ElementsAreArray;

class IdentityTest : public ScanFixture {};

TEST_F(IdentityTest, HiddenNamesAndPaths) {
  auto root = NewRoot();
  const struct {
    const char* name;
    bool hidden;
  } kNames[] = {{"~$report.docx", true}, {".git", true},  {"._cloud", true},
                {"._cloudx", true},      {"a.~b", false}, {"report.docx", false}};
  for (const auto& c : kNames) EXPECT_EQ(root->nameHidden(c.name), c.hidden) << c.name;
  EXPECT_TRUE(root->ancestorHidden(R"(\\server\share\.snapshot\x)"));
  EXPECT_FALSE(root->ancestorHidden(R"(\\server\share\a\b)"));
  EXPECT_TRUE(root->ancestorHidden(R"(\\~server\share\a)"));
  EXPECT_TRUE(root->SkipHiddenFile(".x", R"(\\s\sh\a)"));
}

TEST_F(IdentityTest, FetchItemIdRetriesUntilTheEntryOpens) {
  MakeFile("f");
  auto root = NewRoot();
  identity_.failures[Native("f")] = 9;  // the tenth attempt succeeds
  auto id = root->FetchItemId(ctx_, Win("f"));
  HX_ASSERT_OK(id);
  EXPECT_EQ(identity_.calls[Native("f")], 10);

  identity_.failures[Native("f")] = 10;
  identity_.calls.clear();
  auto failed = root->FetchItemId(ctx_, Win("f"));
  EXPECT_THAT(failed, ErrorIs(hx::kIO));
  EXPECT_TRUE(failed.error().message().starts_with(
      "error while creating file for fetch ID. Final result is failure\n"));
  EXPECT_EQ(identity_.calls[Native("f")], 10);
}

TEST_F(IdentityTest, FetchItemIdStopsOnCancellationAndOnAVanishedEntry) {
  auto root = NewRoot({WithIdRetryDelay(std::chrono::hours(1))});
  MakeFile("f");
  identity_.failures[Native("f")] = 10;
  auto cancelled = hx::Context::WithCancel(ctx_);
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancelled.Cancel(hx::Error(hx::kTimeout, "run ends"));
  });
  EXPECT_THAT(root->FetchItemId(cancelled, Win("f")), ErrorIs(hx::kTimeout));

  // Gone is gone: no waiting an hour between attempts.
  EXPECT_THAT(root->FetchItemId(ctx_, Win("missing")), ErrorIs(hx::kNotFound));
  EXPECT_EQ(identity_.calls[Native("missing")], 1);
}

TEST_F(IdentityTest, EntryThatCannotBeIdentifiedIsLeftOutOfItsBatch) {
  MakeFile("held");
  MakeFile("free");
  identity_.failures[Native("held")] = 100;
  auto root = NewRoot();
  HX_ASSERT_OK(root->Scan(ctx_));
  auto sent = Drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->fullpath(), Win("free"));
  EXPECT_EQ(Batch(Win(""), 1).items_size(), 1);
  EXPECT_EQ(metrics_->fs, 1);
}

class ItemChangesTest : public ScanFixture {
 protected:
  void SetUp() override {
    ScanFixture::SetUp();
    MakeDir("d/sub/deeper");
    MakeFile("d/sub/deeper/x");
    MakeFile("d/sub/y");
    MakeFile("d/z");
    root_ = NewRoot();
    HX_ASSERT_OK(root_->Scan(ctx_));
    Drain();
  }
  std::vector<std::string> SentPaths(event::ActionType action) {
    std::vector<std::string> out;
    for (const auto& i : Drain()) {
      EXPECT_EQ(i->action(), action) << i->fullpath();
      out.push_back(i->fullpath());
    }
    return out;
  }
  std::unique_ptr<Root> root_;
};

TEST_F(ItemChangesTest, AddItemCreatesMissingParentsOutermostFirst) {
  event::Item item;
  item.set_fullpath(Win("d/new1/new2/file"));
  item.set_action(event::CREATE);
  item.set_item_id("abc");
  HX_ASSERT_OK(root_->AddItem(ctx_, Win("d/new1/new2"), item, queue_));
  auto sent = Drain();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]->fullpath(), Win("d/new1"));
  EXPECT_EQ(sent[1]->fullpath(), Win("d/new1/new2"));
  EXPECT_EQ(sent[2]->fullpath(), Win("d/new1/new2/file"));
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(sent[i]->is_dir());
    EXPECT_TRUE(sent[i]->item_id().empty());
    EXPECT_EQ(sent[i]->action(), event::CREATE);
  }
  EXPECT_EQ(Count(Win("d/new1")), 1);
  ASSERT_EQ(Batch(Win("d/new1/new2"), 1).items_size(), 1);
  EXPECT_TRUE(root_->LookupCuckooId("abc"));
  auto found = root_->FindItem(ctx_, Win("d/new1/new2/file"));
  HX_ASSERT_OK(found);
  EXPECT_EQ(found->item_id(), "abc");

  // Known already: nothing changes, nothing is sent.
  HX_ASSERT_OK(root_->AddItem(ctx_, Win("d/new1/new2"), item, queue_));
  EXPECT_TRUE(Drain().empty());
}

// With no registered ancestor the climb would never end (a root is its own parent): it stops at
// the folder's root with an error.
TEST_F(ItemChangesTest, AddItemOutsideTheFolderStopsWithAnError) {
  event::Item item;
  item.set_fullpath(R"(\\other\share\a\b)");
  EXPECT_THAT(root_->AddItem(ctx_, R"(\\other\share\a)", item, queue_), ErrorIs(kNotExist));
  EXPECT_TRUE(Drain().empty());
}

// Added items go to the end of the last batch, beyond the batch size, after the stored ones.
TEST_F(ItemChangesTest, AddItemExtendsTheLastBatchInOrder) {
  const event::ItemList before = Batch(Win("d"), Count(Win("d")));
  std::vector<std::string> expected;
  for (const auto& i : before.items()) expected.push_back(i.fullpath());
  for (int i = 0; i < 3; ++i) {
    event::Item item;
    item.set_fullpath(Win("d/added" + std::to_string(i)));
    item.set_item_id("id" + std::to_string(i));
    item.set_size(100 + i);
    item.set_action(event::CREATE);
    HX_ASSERT_OK(root_->AddItem(ctx_, Win("d"), item, queue_));
    expected.push_back(item.fullpath());
  }
  EXPECT_EQ(Count(Win("d")), 1);
  const event::ItemList after = Batch(Win("d"), 1);
  std::vector<std::string> got;
  for (const auto& i : after.items()) got.push_back(i.fullpath());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(after.items(after.items_size() - 1).item_id(), "id2");
  EXPECT_EQ(after.items(after.items_size() - 1).size(), 102u);
  for (int i = 0; i < before.items_size(); ++i)
    EXPECT_EQ(after.items(i).SerializeAsString(), before.items(i).SerializeAsString());
}

TEST_F(ItemChangesTest, AddItemOfADirectoryReplacesItsRecord) {
  event::Item dir;
  dir.set_fullpath(Win("d/sub2"));
  dir.set_is_dir(true);
  HX_ASSERT_OK(root_->records().SaveTotalBatchesForPath(ctx_, store::MakeItemKey(Win("d/sub2")), 5));
  HX_ASSERT_OK(root_->AddItem(ctx_, Win("d"), dir, nullptr));
  EXPECT_EQ(Count(Win("d/sub2")), 1);
  EXPECT_EQ(Batch(Win("d/sub2"), 1).items_size(), 0);
}

TEST_F(ItemChangesTest, RemoveDirectorySendsDeletesDeepestFirst) {
  auto removed = root_->RemoveItem(ctx_, Win("d/sub"), queue_);
  HX_ASSERT_OK(removed);
  ASSERT_TRUE(removed->has_value());
  EXPECT_EQ((*removed)->fullpath(), Win("d/sub"));
  const auto sent = SentPaths(event::DELETE);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_THAT(sent, ::testing::UnorderedElementsAreArray(
                        WinPaths({"d/sub/deeper/x", "d/sub/deeper", "d/sub/y"})));
  // y and deeper come in the stored order of d/sub; deeper only after its own subtree
  EXPECT_LT(std::find(sent.begin(), sent.end(), Win("d/sub/deeper/x")) - sent.begin(),
            std::find(sent.begin(), sent.end(), Win("d/sub/deeper")) - sent.begin());
  EXPECT_EQ(Count(Win("d/sub")), -1);
  EXPECT_EQ(Count(Win("d/sub/deeper")), -1);
  EXPECT_FALSE(root_->LookupCuckooFullpath(Win("d/sub/y")));
  std::vector<std::string> left;
  HX_ASSERT_OK(root_->records().GetDir(ctx_, Win("d"), [&](event::Item& i) {
    left.push_back(i.fullpath());
    return true;
  }));
  EXPECT_THAT(left, ElementsAreArray(WinPaths({"d/z"})));
}

TEST_F(ItemChangesTest, RemoveOfUnknownAndOfUnlistedPaths) {
  auto unknown = root_->RemoveItem(ctx_, Win("d/never"), queue_);
  HX_ASSERT_OK(unknown);
  EXPECT_FALSE(unknown->has_value());
  root_->AddToCuckoo("", Win("d/ghost"));  // known to the index, absent from d's batches
  EXPECT_THAT(root_->RemoveItem(ctx_, Win("d/ghost"), queue_), ErrorIs(kNotExist));
  EXPECT_EQ(std::string(kNotExist.message()), "file does not exist");
  EXPECT_THAT(root_->FindItem(ctx_, Win("d/never")), ErrorIs(kNotExist));
}

// A filter hit that the lookup store cannot confirm (it fails) is unknown, so a new entry is
// never taken for a known one.
TEST_F(ItemChangesTest, LookupStoreErrorMeansUnknown) {
  EXPECT_TRUE(root_->LookupCuckooFullpath(Win("d/z")));
  lookup_->failGet = true;
  EXPECT_FALSE(root_->LookupCuckooFullpath(Win("d/z")));
  EXPECT_FALSE(root_->LookupCuckooId("whatever"));
}

}  // namespace
}  // namespace hx::scanner::scan
