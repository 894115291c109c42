/*
 * Drives Root against real files in a temporary directory and checks what comes out on three
 * sides: the items sent to the queue, the batch records written to db_, and the paths handed to
 * the supervisor and the cuckoo filter. A test lays out files, builds a Root through the fixture,
 * scans, and then drains the queue. Faults come from the fixture's listing, database and contexts,
 * which must be set before the scan starts. Two Roots made in one test share the stores, so the
 * second sees what the first recorded.
 */
#include "scanner/networker/scan/root.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "pkg/errors/testing.h"
#include "pkg/winpath/winpath.h"
#include "scanner/networker/scan/scan_testing.h"

namespace hx::scanner::scan {
namespace {

namespace fs = std::filesystem;
using ::hx::testing::ErrorIs;
using ::testing::UnorderedElementsAreArray;

class ScanTest : public ScanFixture {};

// Hidden names are .git, .x and ~$report.docx, while a.~b counts as visible although it contains a
// tilde. The directory holding only a hidden file is itself still sent.
TEST_F(ScanTest, SendsEveryVisibleEntryOnceAndRecordsBatches) {
  MakeDir("a");
  MakeDir("a/b");
  MakeDir("empty");
  MakeDir("only-hidden");
  MakeFile("only-hidden/.x");
  MakeDir(".git");
  MakeFile(".git/config");
  MakeFile("~$report.docx");
  MakeFile("a.~b", "12345");
  for (int i = 0; i < 4; ++i) MakeFile("a/f" + std::to_string(i));  // BatchSize 3: two batches
  MakeFile("a/b/g");

  auto root = NewRoot({WithBatchSize(3)});
  HX_ASSERT_OK(root->Scan(ctx_));

  auto items = Drain();
  std::vector<std::string> paths;
  for (const auto& i : items) paths.push_back(i->fullpath());
  EXPECT_THAT(paths, UnorderedElementsAreArray(WinPaths({"a", "a/b", "empty", "only-hidden",
                                                         "a.~b", "a/f0", "a/f1", "a/f2", "a/f3",
                                                         "a/b/g"})));
  for (const auto& i : items) {
    EXPECT_EQ(i->action(), event::SCAN);
    // Eight hex digits, the separator 2e and eight more hex digits make 18 characters, which puts
    // the separator at offset 8.
    EXPECT_EQ(i->item_id().size(), 18u) << i->fullpath();
    EXPECT_EQ(i->item_id().substr(8, 2), "2e");
    if (i->fullpath() == Win("a.~b")) {
      EXPECT_EQ(i->size(), 5u);
      EXPECT_FALSE(i->is_dir());
      EXPECT_GT(i->modified_at(), 1'600'000'000'000u);  // milliseconds
    }
    if (i->fullpath() == Win("a")) {
      EXPECT_EQ(i->size(), 0u);
    }
  }

  EXPECT_EQ(Count(Win("a")), 2);  // 3 + 1 (+ the directory b) = 5 entries in chunks of 3
  // Batches are numbered from 1. Five entries in chunks of three leave two for the second batch.
  EXPECT_EQ(Batch(Win("a"), 2).items_size(), 2);
  // A directory with nothing visible still gets a batch count of 1, which tells it apart from one
  // that was never walked. Batch() also gives an empty list for an absent record, so the Count
  // check is the one that proves the record exists.
  for (const char* d : {"empty", "only-hidden"}) {
    EXPECT_EQ(Count(Win(d)), 1) << d;
    EXPECT_EQ(Batch(Win(d), 1).items_size(), 0) << d;
  }
  EXPECT_EQ(Count(Win(".git")), -1);  // never walked

  EXPECT_TRUE(root->LookupCuckooFullpath(Win("a/b/g")));
  EXPECT_TRUE(root->LookupCuckooFullpath(root->Path));
  EXPECT_FALSE(root->LookupCuckooFullpath(Win(".git/config")));
  EXPECT_EQ(root->CuckooFullpathCount(), 11);  // ten entries and the root

  // ForceNext ignores due times, so this empties the supervisor at once and stops at its first
  // error. A multiset is used so that a directory added twice would show up.
  std::multiset<std::string> supervised;
  while (auto p = supervisor_->ForceNext()) supervised.insert(*p);
  EXPECT_EQ(supervised, (std::multiset<std::string>{root->Path, Win("a"), Win("a/b"), Win("empty"),
                                                    Win("only-hidden")}));
}

TEST_F(ScanTest, IdsFromTheListingMatchTheSystemIdentity) {
  MakeDir("a");
  MakeFile("a/f");
  // Lets the listing's own identity through. The fixture strips it by default, which would send
  // the ids through FakeIdentity instead.
  listing_.keepIdentity = true;
  auto root = NewRoot();
  HX_ASSERT_OK(root->Scan(ctx_));
  for (const auto& item : Drain()) {
    const std::string native = hx::winpath::ToNative(item->fullpath());
    auto index = hx::os::DefaultFileIdentity().Of(native);
    HX_ASSERT_OK(index);
    EXPECT_EQ(item->item_id(), FormatItemId(*index)) << native;
  }
}

// The boundary case: a full batch must not be followed by an empty second one, which would make
// the count 2.
TEST_F(ScanTest, ExactlyBatchSizeEntriesMakeOneBatch) {
  MakeDir("d");
  for (int i = 0; i < 3; ++i) MakeFile("d/f" + std::to_string(i));
  auto root = NewRoot({WithBatchSize(3)});
  HX_ASSERT_OK(root->Scan(ctx_));
  EXPECT_EQ(Count(Win("d")), 1);
  EXPECT_EQ(Batch(Win("d"), 1).items_size(), 3);
}

TEST_F(ScanTest, HiddenRootWalksNothing) {
  // The child x has a visible name, so it would be sent if the hidden root were walked.
  MakeDir(".hidden/x");
  auto root = NewRoot({}, Win(".hidden"));
  HX_ASSERT_OK(root->Scan(ctx_));
  EXPECT_TRUE(Drain().empty());
}

TEST_F(ScanTest, UnreadableRootFailsAndUnreadableSubdirectoryIsCounted) {
  MakeDir("ok");
  MakeDir("locked");
  MakeFile("locked/x");
  // The listing compares native paths, while Count and the items use the Windows form.
  listing_.failOpen.insert(Native("locked"));
  auto root = NewRoot();
  HX_ASSERT_OK(root->Scan(ctx_));
  EXPECT_EQ(metrics_->fs, 1);
  // No count is written for a directory that could not be opened, so a later scan does not take it
  // for an empty one.
  EXPECT_EQ(Count(Win("locked")), -1);

  // Now the root itself fails to open. The second Root shares db_ with the first, and the error
  // must still reach the caller instead of only being counted.
  listing_.failOpen.insert(dir_.string());
  auto again = NewRoot();
  EXPECT_THAT(again->Scan(ctx_), ErrorIs(hx::kPermissionDenied));
}

// A warmed store is replayed, not sent; a listed subdirectory whose own record the store lacks
// (entries made while the networker was down) is read from disk and sent.
TEST_F(ScanTest, ReplaysStoredDirectoriesAndSendsOnlyWhatTheStoreLacks) {
  MakeDir("a/new");
  MakeFile("a/old");
  {
    auto first = NewRoot();
    HX_ASSERT_OK(first->Scan(ctx_));
    // Drops the record of a/new but leaves a's stored listing, which still names it. The next scan
    // therefore finds the directory listed but without a record of its own.
    HX_ASSERT_OK(first->records().ClearDir(ctx_, Win("a/new")));
    // Empties the shared queue, so that the items collected below come from the second scan alone.
    Drain();
  }
  MakeFile("a/new/n1");
  MakeFile("a/late");  // in a stored directory: the store's listing holds until a re-visit
  auto root = NewRoot();
  HX_ASSERT_OK(root->Scan(ctx_));
  std::vector<std::string> sent;
  for (const auto& i : Drain()) sent.push_back(i->fullpath());
  EXPECT_THAT(sent, UnorderedElementsAreArray(WinPaths({"a/new/n1"})));
  EXPECT_TRUE(root->LookupCuckooFullpath(Win("a/old")));
  EXPECT_TRUE(root->LookupCuckooFullpath(Win("a/new/n1")));
  // The second scan wrote the missing record again, so a third one could replay it.
  EXPECT_EQ(Count(Win("a/new")), 1);
}

// A failing batch write cancels the walk; Scan returns its cause only once no job of the walk
// runs any more, so the stores can be closed right after.
TEST_F(ScanTest, FailedBatchWriteCancelsTheWalkAndScanOutlivesItsJobs) {
  for (int i = 0; i < 40; ++i) {
    MakeDir("d" + std::to_string(i));
    for (int j = 0; j < 5; ++j) MakeFile("d" + std::to_string(i) + "/f" + std::to_string(j));
  }
  // Fails only the first batch of d7, one of 40 directories, so other jobs are likely to be queued
  // or running when the error arrives.
  db_->failSetKey = store::MakeBatchKey(store::MakeItemKey(Win("d7")), 1);
  auto root = NewRoot();
  auto s = root->Scan(ctx_);
  EXPECT_THAT(s, ErrorIs(hx::kIO));
  db_->closed = true;  // what the run does next
  // Root goes before the pool on purpose: a job left over from the walk would then run against the
  // closed store and be counted below.
  root.reset();
  pool_.reset();       // runs or drops whatever is left
  EXPECT_EQ(db_->usedAfterClose.load(), 0);
}

TEST_F(ScanTest, JobsRefusedByAStoppedPoolCountAsDone) {
  MakeDir("a/b");
  MakeFile("a/b/c");
  // Only the pool's context is cancelled. Scan gets ctx_, which stays live, so it can return only
  // if dropped jobs are also counted as finished.
  poolCtx_.Cancel();  // the pool drops every job from now on
  auto root = NewRoot();
  HX_EXPECT_OK(root->Scan(ctx_));  // returns instead of waiting forever
}

TEST_F(ScanTest, CancelledScanReturnsItsCause) {
  MakeDir("a");
  auto cancelled = hx::Context::WithCancel(ctx_);
  // The cause is kTimeout and not the usual cancellation code, which shows that Scan passes on the
  // cause it was given.
  cancelled.Cancel(hx::Error(hx::kTimeout, "stop"));
  auto root = NewRoot();
  EXPECT_THAT(root->Scan(cancelled), ErrorIs(hx::kTimeout));
}

TEST_F(ScanTest, DirectoryWithMoreBatchesThanTheCountHoldsIsRefused) {
  FakeEndlessReader::entries = 70000;
  // The listing invents the entries and the identity fake invents their ids, since none of these
  // files exist. The directory itself is created on disk so that the root's listing finds it.
  listing_.endless = Native("big");
  identity_.endless = Native("big");
  MakeDir("big");
  // With one entry per batch, 70000 entries need 70000 batches.
  auto root = NewRoot({WithBatchSize(1)});
  HX_ASSERT_OK(root->Scan(ctx_));  // a failed subdirectory does not fail the scan
  EXPECT_EQ(Count(Win("big")), -1);  // no wrapped count was written
  EXPECT_EQ(metrics_->scan, 1);
}

TEST_F(ScanTest, MovedPathIsReadFromDiskAndSent) {
  MakeDir("m/sub");
  MakeFile("m/sub/x");
  auto root = NewRoot();
  HX_ASSERT_OK(root->Scan(ctx_));
  Drain();
  auto q = std::make_shared<ItemQueue>(1000);
  // The first scan has already recorded m, yet its contents are sent again, to the queue passed
  // in. The moved directory itself is not among the items.
  HX_ASSERT_OK(root->ScanMovedPath(ctx_, Win("m"), q));
  std::vector<std::string> sent;
  while (auto i = q->TryReceive()) sent.push_back((*i)->fullpath());
  EXPECT_THAT(sent, UnorderedElementsAreArray(WinPaths({"m/sub", "m/sub/x"})));
}

TEST_F(ScanTest, DirLevelListingBuildsTheSamePathsAsTheWalk) {
  MakeDir("lvl");
  MakeFile("lvl/a");
  MakeFile("lvl/.h");
  auto root = NewRoot();
  auto q = std::make_shared<ItemQueue>(1000);
  HX_ASSERT_OK(root->CollectDirLevelInfo(ctx_, Win("lvl"), q));
  auto item = q->TryReceive();
  HX_ASSERT_OK(item);
  EXPECT_EQ((*item)->fullpath(), Win("lvl/a"));
  // Items from this listing carry no id, unlike those of the walk, but the batch count is still
  // recorded.
  EXPECT_TRUE((*item)->item_id().empty());
  EXPECT_THAT(q->TryReceive(), ErrorIs(hx::kQueueEmpty));
  EXPECT_EQ(Count(Win("lvl")), 1);
}

TEST(ItemIdTest, FormatsTheFileIndexLeastSignificantByteFirst) {
  // 0x2A51F is 0002a51f in eight digits; its bytes reversed give 1fa50200. Then comes 2e, and
  // 0x10000 reversed gives 00000100.
  EXPECT_EQ(FormatItemId({0x2A51F, 0x10000}), "1fa502002e00000100");
  EXPECT_EQ(FormatItemId({0, 0}), "000000002e00000000");
}

}  // namespace
}  // namespace hx::scanner::scan
