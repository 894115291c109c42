/*
 * Draws 100 UUIDs of each version and checks their shape, version digit and uniqueness.
 */
#include "pkg/uuid/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace hx {
namespace {

TEST(UuidTest, RandomAndTimeOrderedForms) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    for (const std::string& id : {NewUuid(), NewUuidV7()}) {
      ASSERT_EQ(id.size(), 36u) << id;
      EXPECT_EQ(id[8], '-');
      EXPECT_EQ(id[23], '-');
      // Index 19 opens the fourth group, where the variant bits 10 leave only 8, 9, a or b.
      EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
      seen.insert(id);
    }
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(NewUuid()[14], '4');
  EXPECT_EQ(NewUuidV7()[14], '7');
  EXPECT_LE(NewUuidV7().substr(0, 13), NewUuidV7().substr(0, 13));  // time first
}

}  // namespace
}  // namespace hx
