#include "scanner/networker/store/key_value_db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "pkg/errors/testing.h"

namespace hx::scanner::store {
namespace {

namespace fs = std::filesystem;
using ::hx::testing::ErrorIs;
using ::hx::testing::IsOkAndHolds;

fs::path TempDir(const std::string& name) {
  return fs::temp_directory_path() / ("hx-store-" + name + "-" + std::to_string(::getpid()));
}

class KeyValueDbTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      dir_ = TempDir("kv");
      auto db = NewPebble(dir_.string());
      HX_ASSERT_OK(db);
      db_ = std::move(*db);
    } else {
      db_ = NewMemory();
    }
  }
  void TearDown() override {
    db_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  hx::Context ctx_;
  fs::path dir_;
  std::unique_ptr<KeyValueDb> db_;
};

TEST_P(KeyValueDbTest, SetGetUnset) {
  EXPECT_THAT(db_->Get(ctx_, "k"), ErrorIs(kNotFound));
  EXPECT_EQ(db_->Get(ctx_, "k").error().message(), "not found");
  HX_ASSERT_OK(db_->Set(ctx_, "k", std::string("\x01\x00", 2)));
  EXPECT_THAT(db_->Get(ctx_, "k"), IsOkAndHolds(std::string("\x01\x00", 2)));
  HX_ASSERT_OK(db_->Set(ctx_, "k", ""));
  EXPECT_THAT(db_->Get(ctx_, "k"), IsOkAndHolds(std::string()));
  HX_ASSERT_OK(db_->Unset(ctx_, "k"));
  HX_EXPECT_OK(db_->Unset(ctx_, "k"));  // absent: still fine
  EXPECT_THAT(db_->Get(ctx_, "k"), ErrorIs(kNotFound));
}

TEST_P(KeyValueDbTest, SetAllSetsEveryKey) {
  const std::string_view keys[] = {"a", "b", "c"};
  HX_ASSERT_OK(db_->SetAll(ctx_, keys, ""));
  for (auto k : keys) EXPECT_THAT(db_->Get(ctx_, std::string(k)), IsOkAndHolds(std::string()));
  HX_ASSERT_OK(db_->Close(ctx_));
  EXPECT_THAT(db_->SetAll(ctx_, keys, ""), ErrorIs(hx::kClosed));
}

TEST_P(KeyValueDbTest, OperationsAfterCloseFailAndChangeNothing) {
  HX_ASSERT_OK(db_->Close(ctx_));
  EXPECT_THAT(db_->Set(ctx_, "k", "v"), ErrorIs(hx::kClosed));
  EXPECT_THAT(db_->Get(ctx_, "k"), ErrorIs(hx::kClosed));
  EXPECT_THAT(db_->Unset(ctx_, "k"), ErrorIs(hx::kClosed));
}

TEST_P(KeyValueDbTest, ConcurrentWritersOfDifferentKeys) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string k = std::to_string(t) + "/" + std::to_string(i);
        ASSERT_TRUE(db_->Set(ctx_, k, k).has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_THAT(db_->Get(ctx_, "7/499"), IsOkAndHolds(std::string("7/499")));
}

INSTANTIATE_TEST_SUITE_P(Stores, KeyValueDbTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Disk" : "Memory"; });

// Many sets, replacements and removals agree with a plain map (the table's growth and its
// deletions keep every key reachable; blocks of replaced and removed entries, small and large,
// are reused without clobbering live ones).
TEST(MemoryTest, AgreesWithAMapUnderChurn) {
  auto db = NewMemory();
  hx::Context ctx;
  std::map<std::string, std::string> want;
  std::mt19937 rng(7);
  for (int i = 0; i < 200000; ++i) {
    const std::string key = "k" + std::to_string(rng() % 5000);
    switch (rng() % 3) {
      case 0:
      case 1: {
        // Mostly short values, some past the size kept in shared blocks.
        const std::size_t fill = rng() % 4 == 0 ? rng() % 600 : rng() % 3;
        const std::string value = std::string(fill, 'v') + std::to_string(i);
        HX_ASSERT_OK(db->Set(ctx, key, value));
        want[key] = value;
        break;
      }
      default:
        HX_ASSERT_OK(db->Unset(ctx, key));
        want.erase(key);
    }
  }
  for (int k = 0; k < 5000; ++k) {
    const std::string key = "k" + std::to_string(k);
    auto got = db->Get(ctx, key);
    auto it = want.find(key);
    if (it == want.end()) {
      EXPECT_THAT(got, ErrorIs(kNotFound)) << key;
    } else {
      EXPECT_THAT(got, IsOkAndHolds(it->second)) << key;
    }
  }
}

// The store keeps item ids in a packed form of its own: ids, keys of an id's shape that are no
// id, keys that look like the packed form and an empty key are all different keys, set one by
// one or together, and removing one leaves the others.
TEST(MemoryTest, ItemIdsAndKeysThatResembleThemStayApart) {
  auto db = NewMemory();
  hx::Context ctx;
  const std::string kKeys[] = {"0a1b2c3d2e4f5a6b7c",
                               "0A1B2C3D2E4F5A6B7C",  // upper case: no id
                               "0a1b2c3d2e4f5a6b7g",  // not hexadecimal
                               "0a1b2c3d2f4f5a6b7c",  // no "2e" between the halves
                               std::string("\x01\x0a\x1b\x2c\x3d\x4f\x5a\x6b\x7c", 9),
                               std::string("\x02\x01\x0a", 3),
                               std::string("\x02", 1),
                               "",
                               "0a1b2c3d2e4f5a6b7",
                               "\\\\srv\\share\\0a1b2c3d2e4f5a6b7c"};
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    HX_ASSERT_OK(db->Set(ctx, kKeys[i], "v" + std::to_string(i)));
  }
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    EXPECT_THAT(db->Get(ctx, kKeys[i]), IsOkAndHolds("v" + std::to_string(i))) << i;
  }
  HX_ASSERT_OK(db->Unset(ctx, kKeys[0]));
  EXPECT_THAT(db->Get(ctx, kKeys[0]), ErrorIs(kNotFound));
  EXPECT_THAT(db->Get(ctx, kKeys[4]), IsOkAndHolds(std::string("v4")));

  auto together = NewMemory();
  std::vector<std::string_view> views(std::begin(kKeys), std::end(kKeys));
  HX_ASSERT_OK(together->SetAll(ctx, views, "all"));
  for (const std::string& key : kKeys) {
    EXPECT_THAT(together->Get(ctx, key), IsOkAndHolds(std::string("all")));
    HX_ASSERT_OK(together->Unset(ctx, key));
    EXPECT_THAT(together->Get(ctx, key), ErrorIs(kNotFound));
  }
}

// Path keys keep their folder once for the whole store, counted by the entries under it: keys
// at the edges of the split (no folder, nothing after the backslash, marker bytes on either side)
// stay apart, and a folder stays while any entry under it does, however its entries came and went
// (replaced one by one or within one SetAll, removed twice, removed when absent), and comes back
// when an entry returns after its last one went.
TEST(MemoryTest, PathKeysStayApartAndOutliveTheirFolderMates) {
  auto db = NewMemory();
  hx::Context ctx;
  const std::string kKeys[] = {"C:\\a\\x", "C:\\a\\y", "C:\\b\\x", "C:\\a", "C:\\a\\",
                               "\\x", "\\", "x\\", "\\\\srv\\share\\a\\x",
                               std::string("\x03\x01x", 3), std::string("\x03\\x", 3),
                               std::string("\x01\\x", 3), std::string("C:\\a\\\x03", 6),
                               std::string("C:\\\x01\\x", 6),
                               // past the room a stored form has on the stack
                               "C:\\a\\" + std::string(100, 'n'), "\x01" + std::string(100, 'p'),
                               std::string(100, 'q') + "\\" + std::string(100, 'r')};
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    HX_ASSERT_OK(db->Set(ctx, kKeys[i], "v" + std::to_string(i)));
  }
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    EXPECT_THAT(db->Get(ctx, kKeys[i]), IsOkAndHolds("v" + std::to_string(i))) << i;
  }

  auto counted = NewMemory();
  HX_ASSERT_OK(counted->Set(ctx, "F\\x", "1"));
  HX_ASSERT_OK(counted->Set(ctx, "F\\x", "2"));  // replaced: still one entry
  HX_ASSERT_OK(counted->Set(ctx, "F\\y", "3"));
  const std::vector<std::string_view> batch = {"F\\y", "id",   "F\\z", "F\\z",
                                               "F\\v", "G\\w", "F\\z"};
  HX_ASSERT_OK(counted->SetAll(ctx, batch, "4"));
  const std::vector<std::string_view> again = {"F\\y", "G\\w"};  // nothing new
  HX_ASSERT_OK(counted->SetAll(ctx, again, "5"));
  for (const char* key : {"F\\x", "F\\x", "F\\absent", "G\\absent", "H\\absent"}) {
    HX_ASSERT_OK(counted->Unset(ctx, key));
  }
  EXPECT_THAT(counted->Get(ctx, "F\\y"), IsOkAndHolds(std::string("5")));
  EXPECT_THAT(counted->Get(ctx, "F\\z"), IsOkAndHolds(std::string("4")));
  EXPECT_THAT(counted->Get(ctx, "G\\w"), IsOkAndHolds(std::string("5")));
  EXPECT_THAT(counted->Get(ctx, "F\\x"), ErrorIs(kNotFound));
  HX_ASSERT_OK(counted->Unset(ctx, "F\\y"));
  HX_ASSERT_OK(counted->Unset(ctx, "F\\z"));
  EXPECT_THAT(counted->Get(ctx, "F\\v"), IsOkAndHolds(std::string("4")));
  HX_ASSERT_OK(counted->Unset(ctx, "F\\v"));  // the folder's last entry
  EXPECT_THAT(counted->Get(ctx, "F\\z"), ErrorIs(kNotFound));
  HX_ASSERT_OK(counted->Set(ctx, "F\\z", "6"));
  EXPECT_THAT(counted->Get(ctx, "F\\z"), IsOkAndHolds(std::string("6")));
  EXPECT_THAT(counted->Get(ctx, "F\\y"), ErrorIs(kNotFound));
  EXPECT_THAT(counted->Get(ctx, "G\\w"), IsOkAndHolds(std::string("5")));
}

// Threads that set and remove path keys of their own in the same few folders, alone and in
// batches, end with exactly the keys each left behind: a folder's count never drops below the
// entries under it while its entries come and go from many threads.
TEST(MemoryTest, PathKeysOfManyThreadsInSharedFolders) {
  auto db = NewMemory();
  hx::Context ctx;
  constexpr int kThreads = 8, kNames = 40, kRounds = 4000;
  auto key = [](int t, int n) {
    return "C:\\share\\f" + std::to_string(n % 3) + "\\t" + std::to_string(t) + "-" +
           std::to_string(n);
  };
  std::vector<std::vector<bool>> kept(kThreads, std::vector<bool>(kNames));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      for (int r = 0; r < kRounds; ++r) {
        const int n = static_cast<int>(rng() % kNames);
        switch (rng() % 4) {
          case 0: {
            std::vector<std::string> keys;
            for (int m = n; m < std::min(kNames, n + 6); m += 3) keys.push_back(key(t, m));
            std::vector<std::string_view> views(keys.begin(), keys.end());
            ASSERT_TRUE(db->SetAll(ctx, views, "v"));
            for (int m = n; m < std::min(kNames, n + 6); m += 3) kept[t][m] = true;
            break;
          }
          case 1:
            ASSERT_TRUE(db->Set(ctx, key(t, n), "v"));
            kept[t][n] = true;
            break;
          default:
            ASSERT_TRUE(db->Unset(ctx, key(t, n)));
            kept[t][n] = false;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int n = 0; n < kNames; ++n) {
      EXPECT_EQ(db->Get(ctx, key(t, n)).has_value(), kept[t][n]) << key(t, n);
    }
  }
}

// Large values are kept compressed where that makes them smaller and as they are otherwise:
// both kinds, and those at the border of the large entries, read back byte for byte.
TEST(MemoryTest, LargeValuesReadBackWhetherTheyCompressOrNot) {
  auto db = NewMemory();
  hx::Context ctx;
  std::mt19937 rng(3);
  std::string noise(5000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  std::string repeated;
  while (repeated.size() < 70000) {
    repeated += "\\\\srv\\share\\folder\\file-" + std::to_string(repeated.size());
  }
  const std::string kValues[] = {noise, noise.substr(0, 260), repeated, std::string(253, 'a'),
                                 std::string(252, 'a'), std::string(300, '\0')};
  for (std::size_t i = 0; i < std::size(kValues); ++i) {
    HX_ASSERT_OK(db->Set(ctx, "k" + std::to_string(i), kValues[i]));
  }
  for (std::size_t i = 0; i < std::size(kValues); ++i) {
    EXPECT_THAT(db->Get(ctx, "k" + std::to_string(i)), IsOkAndHolds(kValues[i])) << i;
  }
}

TEST(PebbleTest, StartsEmptyOverAnEarlierStoreAndHonoursCancellation) {
  const auto dir = TempDir("reopen");
  hx::Context ctx;
  {
    auto db = NewPebble(dir.string());
    HX_ASSERT_OK(db);
    HX_ASSERT_OK((*db)->Set(ctx, "old", "v"));
    HX_ASSERT_OK((*db)->Close(ctx));
  }
  auto db = NewPebble(dir.string());
  HX_ASSERT_OK(db);
  EXPECT_THAT((*db)->Get(ctx, "old"), ErrorIs(kNotFound));
  auto cancelled = hx::Context::WithCancel(ctx);
  cancelled.Cancel();
  EXPECT_THAT((*db)->Get(cancelled, "old"), ErrorIs(hx::kCanceled));
  db->reset();
  fs::remove_all(dir);
}

TEST(PebbleTest, RefusesToWipeTheFileSystemRoot) {
  EXPECT_THAT(NewPebble("/"), ErrorIs(hx::kInvalidArgument));
  EXPECT_THAT(NewPebble(""), ErrorIs(hx::kInvalidArgument));
}

}  // namespace
}  // namespace hx::scanner::store
