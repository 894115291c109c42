#include "scanner/networker/store/memory_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace hx::scanner::store::internal {
namespace {

// A table whose slots keep fewer hash bits than its index needs past a few slots: its growth and
// its deletions find each entry's home from the key, and every key stays reachable through
// insertions, replacements (small and large) and removals.
TEST(MemoryTableTest, TablesWiderThanTheirTagsKeepEveryKey) {
  for (int tagBits : {2, Table::kTagBits}) {
    Table table(tagBits);
    std::map<std::string, std::string> want;
    std::mt19937 rng(11);
    for (int i = 0; i < 60000; ++i) {
      const std::string key = "k" + std::to_string(rng() % 4000);
      const std::uint64_t h = Table::Hash(key);
      if (rng() % 3 != 0) {
        const std::string value = std::string(rng() % 5 == 0 ? 300 : rng() % 3, 'v');
        char* large = Table::IsLarge(key, value) ? Table::MakeLarge(key, value) : nullptr;
        table.Put(h, key, value, large);
        want[key] = value;
      } else {
        table.Erase(h, key);
        want.erase(key);
      }
    }
    for (int k = 0; k < 4000; ++k) {
      const std::string key = "k" + std::to_string(k);
      std::string_view got;
      const bool found = table.Find(Table::Hash(key), key, &got);
      const auto it = want.find(key);
      ASSERT_EQ(found, it != want.end()) << key << " tag bits " << tagBits;
      if (found) {
        EXPECT_EQ(got, it->second) << key << " tag bits " << tagBits;
      }
    }
  }
}

// A table grown through slot counts of both kinds (powers of two and one and a half times one)
// and past the 2^16 slots its tags can place: every key stays reachable across the growths and
// the deletions between them.
TEST(MemoryTableTest, GrowthThroughEverySizeKeepsEveryKey) {
  Table table;
  constexpr int kKeys = 120000;
  auto key = [](int k) { return "key-" + std::to_string(k); };
  for (int k = 0; k < kKeys; ++k) {
    const std::string name = key(k);
    EXPECT_TRUE(table.Put(Table::Hash(name), name, std::to_string(k), nullptr)) << name;
    if (k % 3 == 2) {
      const std::string gone = key(k - 1);
      EXPECT_TRUE(table.Erase(Table::Hash(gone), gone)) << gone;
    }
  }
  for (int k = 0; k < kKeys; ++k) {
    const std::string name = key(k);
    std::string_view got;
    const bool found = table.Find(Table::Hash(name), name, &got);
    ASSERT_EQ(found, k % 3 != 1) << name;
    if (found) {
      EXPECT_EQ(got, std::to_string(k)) << name;
    }
  }
}

// The sizes at the border of the slab blocks: an empty key and value, the largest small entry and
// the smallest large one read back whole.
TEST(MemoryTableTest, EntriesAtTheBlockSizeBordersReadBack) {
  Table table;
  const std::string big(Table::kSmallMax, 'b');
  const struct { std::string key, value; } kCases[] = {
      {"", ""}, {"a", ""}, {"k", big.substr(0, Table::kSmallMax - 3)},
      {"l", big.substr(0, Table::kSmallMax - 2)}, {big.substr(0, 254), ""}, {big, big}};
  for (const auto& c : kCases) {
    char* large = Table::IsLarge(c.key, c.value) ? Table::MakeLarge(c.key, c.value) : nullptr;
    table.Put(Table::Hash(c.key), c.key, c.value, large);
  }
  for (const auto& c : kCases) {
    std::string_view got;
    ASSERT_TRUE(table.Find(Table::Hash(c.key), c.key, &got)) << c.key.size();
    EXPECT_EQ(got, c.value) << c.key.size();
  }
}

}  // namespace
}  // namespace hx::scanner::store::internal
