/*
 * Checks the status set through its text form: sets are built from short literals, changed or
 * merged, and printed again, so each expected string shows order and values at once. Versions
 * taken from the clock are only bounded, since their exact value changes per run.
 */
#include "platform/datasync/data_sync_status_set.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

namespace Nelvor::DataSync {
namespace {

TEST(DataSyncStatusSetTest, TextForms) {
  EXPECT_EQ(DataSyncStatusSet("").toString(), "");
  const struct {
    const char* text;
    const char* parsed;
  } kCases[] = {
      {"beta,7;alpha,5;", "alpha,5;beta,7;"},
      {"a,5;;b,7", "a,5;b,7;"},
      {" a,5 ", "a,5;"},
      {"a,5,9;", "a,5;"},
      {"a,5;a,9;", "a,5;"},
      {"a,-3;b,+4", "a,-3;b,4;"},
  };
  // The cases cover sorting, empty pieces, outer blanks, a surplus third part, a repeated peer
  // (the first one wins) and signs, where "+4" prints as "4".
  for (const auto& c : kCases) EXPECT_EQ(DataSyncStatusSet(c.text).toString(), c.parsed) << c.text;

  // Trimming works on whole pieces, so the blank after the comma in "a, 5" stays and fails; the
  // last text exceeds the int64 range.
  for (const char* bad : {"a, 5", "a", "a,5x", "a,99999999999999999999"}) {
    try {
      DataSyncStatusSet set(bad);
      ADD_FAILURE() << bad << " parsed";
    } catch (const boost::bad_lexical_cast& e) {
      EXPECT_STREQ(e.what(),
                   "bad lexical cast: source type value could not be interpreted as target")
          << bad;
    }
  }
  DataSyncStatusSet partial;
  EXPECT_THROW(partial.init("a,1;b,x;c,3"), boost::bad_lexical_cast);
  EXPECT_EQ(partial.toString(), "a,1;");  // pairs before the bad one stay
}

TEST(DataSyncStatusSetTest, VersionsAndDeltas) {
  DataSyncStatusSet set("a,10;b,5;");
  EXPECT_EQ(set.getVersion("c"), -1);
  const std::int64_t before = DataSyncStatusSet::currentVersion();
  const std::int64_t next = set.getNextVersion("c");
  EXPECT_GE(next, before);
  EXPECT_LE(next, DataSyncStatusSet::currentVersion());
  // A stored version ahead of the clock, here by 100 seconds, forces the plus-one branch.
  set.updateStatusSet("future", DataSyncStatusSet::currentVersion() + 1000000000);
  EXPECT_EQ(set.getNextVersion("future"), set.getVersion("future") + 1);

  const DataSyncStatusSet ab("a,10;b,5;");
  // Equal versions of "a" give no range, and "c", known only to the other side, is ignored; "b" is
  // wholly missing there and starts at 0.
  auto delta = ab.getDelta(DataSyncStatusSet("a,10;c,3;"));
  ASSERT_EQ(delta.size(), 1u);
  EXPECT_EQ(delta[0].peer, "b");
  EXPECT_EQ(delta[0].fromVersion, 0);
  EXPECT_EQ(delta[0].toVersion, 5);
  delta = ab.getDelta(DataSyncStatusSet("a,4;"));
  ASSERT_EQ(delta.size(), 2u);
  EXPECT_EQ(delta[0].peer, "a");
  EXPECT_EQ(delta[0].fromVersion, 4);
  EXPECT_EQ(delta[0].toVersion, 10);

  DataSyncStatusSet lower("a,10;");
  // The single-peer overload may lower a version, while the merge below keeps 10 against 3.
  lower.updateStatusSet("a", 3);
  EXPECT_EQ(lower.toString(), "a,3;");
  DataSyncStatusSet merged("a,10;");
  merged.updateStatusSet(DataSyncStatusSet("a,3;b,1;"));
  EXPECT_EQ(merged.toString(), "a,10;b,1;");
  EXPECT_TRUE(merged == DataSyncStatusSet("b,1;a,10"));
}

}  // namespace
}  // namespace Nelvor::DataSync
