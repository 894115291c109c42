/*
 * Runs Warmup::Warm on a scripted source and an in-memory store, then reads back the batches each
 * directory ended up with. The fixture's `records_` and `root_` work on the same `db_`, which is
 * how a test sees what Warm wrote. The scripted source hands its pairs over in the order given and
 * does not sort them, so a test has to list each parent's children together.
 */
#include "scanner/networker/scan/warmup/warmup.h"

#include "pkg/errors/testing.h"
#include "pkg/pool/pool.h"
#include "scanner/networker/scan/supervisor/strategy/priority_queue.h"
#include "scanner/networker/scan/supervisor/supervisor.h"
#include "scanner/networker/store/records.h"

namespace hx::scanner::warmup {
namespace {

const hx::log::Logger kQuiet(hx::log::Level::kError, {});

// Hands out scripted (parent, item) pairs, then ends as scripted.
class ScriptedSource final : public Source {
 public:
  void Close(const hx::Context&) override {}
  hx::Status Fetch(const hx::Context&, const network::NetworkFolder&,
                   const Consumer& consume) override {
    for (auto& [parent, item] : pairs) {
      // The consumer moves the item away; the copy keeps `pairs` intact.
      event::Item copy = item;
      // As in MongoDb::Fetch, a stop by the consumer is a success.
      if (!consume(parent, copy)) return {};
    }
    if (failAtEnd) return hx::Fail(kWarmupIncomplete, "warm-up incomplete: connection reset");
    return {};
  }
  std::vector<std::pair<std::string, event::Item>> pairs;
  bool failAtEnd = false;
};

event::Item Entry(const std::string& path, bool dir = false) {
  event::Item it;
  it.set_fullpath(path);
  it.set_is_dir(dir);
  it.set_item_id("id-" + path);
  return it;
}

class WarmupTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, and `root_` and `records_` use `pool_` and `db_`, so
  // those two must stay declared first.
  WarmupTest()
      : pool_(hx::NewPool(hx::Context(), kQuiet, 1)),
        db_(store::NewMemory()),
        root_(scan::Root::New("\\\\srv\\share", *pool_, db_,
                              std::make_shared<Supervisor>(strategy::NewDefaultPriorityQueue()))),
        records_(*db_, nullptr, kQuiet) {}

  hx::Status Warm(int bucket) {
    network::NetworkFolder folder;
    folder.set_network_id("5f1d7a2b9c3e4d5f6a7b8c9d");
    folder.set_path("\\\\srv\\share");
    return Warmup(source_, bucket, kQuiet).Warm(hx::Context(), folder, *root_);
  }
  // Batch sizes of a directory, or empty when it has no count.
  std::vector<int> Batches(const std::string& dir) {
    std::vector<int> sizes;
    auto st = records_.GetBatches(hx::Context(), dir, [&](std::uint16_t, event::ItemList& b) {
      sizes.push_back(b.items_size());
      return true;
    });
    // A failed read gives an empty list, which differs from {0}, the one empty batch of a
    // directory recorded as empty.
    if (!st) return {};
    return sizes;
  }
  void Children(const std::string& dir, int n, int start = 0) {
    for (int i = start; i < start + n; ++i) {
      source_->pairs.emplace_back(dir, Entry(dir + "\\f" + std::to_string(i)));
    }
  }

  std::unique_ptr<hx::Pool> pool_;
  std::shared_ptr<store::KeyValueDb> db_;
  std::unique_ptr<scan::Root> root_;
  store::Records records_;
  std::shared_ptr<ScriptedSource> source_ = std::make_shared<ScriptedSource>();
};

TEST_F(WarmupTest, GroupsByParentIntoBatchesAndCounts) {
  const std::string root = "\\\\srv\\share";
  source_->pairs.emplace_back(root, Entry(root + "\\a", true));
  source_->pairs.emplace_back(root, Entry(root + "\\empty", true));
  Children(root + "\\a", 2500);
  Children(root + "\\b", 1000);
  // The first item of \a closes the root, the first of \b closes \a, and the end of the read
  // closes \b; only then does \empty get its record.
  HX_ASSERT_OK(Warm(1000));
  EXPECT_EQ(Batches(root), (std::vector<int>{2}));
  EXPECT_EQ(Batches(root + "\\a"), (std::vector<int>{1000, 1000, 500}));
  EXPECT_EQ(Batches(root + "\\b"), (std::vector<int>{1000}));  // full batch, then only the count
  EXPECT_EQ(Batches(root + "\\empty"), (std::vector<int>{0}));   // listed, no children
}

TEST_F(WarmupTest, NothingKnownWritesNothing) {
  // With no entry at all, Warm returns before it records anything, even for the root.
  HX_ASSERT_OK(Warm(1000));
  EXPECT_TRUE(Batches("\\\\srv\\share").empty());
}

// Each item fills a batch at once, so finish finds nothing pending and writes just the count 3.
TEST_F(WarmupTest, BucketOfOneMakesABatchPerItem) {
  Children("\\\\srv\\share", 3);
  HX_ASSERT_OK(Warm(1));
  EXPECT_EQ(Batches("\\\\srv\\share"), (std::vector<int>{1, 1, 1}));
}

TEST_F(WarmupTest, ReadThatFailsMidwayKeepsOnlyWholeDirectories) {
  const std::string root = "\\\\srv\\share";
  source_->pairs.emplace_back(root, Entry(root + "\\a", true));
  source_->pairs.emplace_back(root, Entry(root + "\\z", true));  // its children were never read
  Children(root + "\\a", 3);
  source_->failAtEnd = true;  // the cursor breaks while \a is being read
  // The root was closed when the first child of \a came. The three children of \a are fewer than
  // 1000, so they were still pending when the read failed.
  EXPECT_THAT(Warm(1000), hx::testing::ErrorIs(kWarmupIncomplete));
  EXPECT_EQ(Batches(root), (std::vector<int>{2}));
  EXPECT_TRUE(Batches(root + "\\a").empty());  // partial: no count, so the scan reads it
  EXPECT_TRUE(Batches(root + "\\z").empty());  // no empty record made up for it
}

}  // namespace
}  // namespace hx::scanner::warmup
