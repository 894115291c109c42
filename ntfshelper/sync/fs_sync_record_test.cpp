// FSSyncRecord: constructors, binary form, ticks, and the four path helpers.
#include "ntfshelper/sync/fs_sync_record.h"

#include <gtest/gtest.h>

#include <limits>
#include <utility>

#include "platform/data/raw_data.h"

namespace {

using namespace Nelvor::Sync;

// Not the nil id, so a record that starts from `Poco::UUID()` and later equals this one must have
// taken it from the loaded data.
const Poco::UUID kId("0f8fad5b-d9cb-469f-a165-70867728950e");

// Most of the constructor arguments are strings in a row, so two swapped ones would still compile.
// The differing values here are what shows such a swap.
TEST(FSSyncRecord, ConstructorsFillEveryMember) {
  FSSyncRecord fresh(kId, 1, "plan.txt", "/EXTERNAL/P/src", "/EXTERNAL/P/src/plan.txt", 42,
                     ticksFromUnixSeconds(0), "", "", "", "", "src", "src\\plan.txt",
                     kNewRecordSyncStatus);
  EXPECT_EQ(fresh.getID(), kId);
  EXPECT_EQ(fresh.getObjectId(), "");
  EXPECT_EQ(fresh.getUpdateVersion(), 0);
  EXPECT_FALSE(fresh.isDeleted());
  EXPECT_EQ(fresh.getDeferredDelete(), 0);
  EXPECT_EQ(fresh.getLocalPath(), "src\\plan.txt");
  EXPECT_EQ(fresh.getSyncStatus(), "server,0;");

  // Base arguments run id, update version and peer, created version and peer, deleted, renamed
  // count, renamed text, deferred delete. The 1 after "client" is therefore what isDeleted()
  // reports.
  Nelvor::DataSync::DataSyncRecord base(kId, 9, "server", 4, "client", 1, 0, "", 0);
  FSSyncRecord stored(base, "65a1b2c3d4e5f60718293a4b", 0, "P", "/EXTERNAL", "/EXTERNAL/P", 0, 5,
                      "a", "f", "fr", "sp", "rootparent", "root", "server,9;");
  EXPECT_EQ(stored.getUpdateVersion(), 9);
  EXPECT_EQ(stored.getCreatedPeer(), "client");
  EXPECT_TRUE(stored.isDeleted());
  EXPECT_EQ(stored.getObjectId(), "65a1b2c3d4e5f60718293a4b");
  EXPECT_EQ(stored.getSpare(), "sp");
  EXPECT_EQ(stored.getLocalParent(), "rootparent");
}

TEST(FSSyncRecord, BinaryFormRoundTripsAndTurnsSeparators) {
  Nelvor::DataSync::DataSyncRecord base(kId, 9, "server", 4, "client", 0, 0, "", 0);
  // The size is above 4294967295, so a field cut to 32 bits would come back as 705032704 and fail
  // the test.
  FSSyncRecord record(base, "oid", 1, "a&b.txt", "/EXTERNAL/P/src", "/EXTERNAL/P/src/a&b.txt",
                      5000000000ULL, ticksFromUnixSeconds(1700000000), "at", "fl", "fr", "spare",
                      "src", "src\\a&b.txt", "server,9;");
  auto data = record.toRawData();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->getRemainingBytes(), 0u);  // exactly the row's size, all written
  // Writing left the position at the end with 0 bytes remaining, so it has to go back to the start
  // before fromRawData can read the row.
  data->reset();

  // Starts with values unlike those of `record`, so the checks below can tell a member that was
  // loaded from one that was left alone.
  FSSyncRecord back(Poco::UUID(), 0, "", "", "", 0, 0, "", "", "", "keep", "lp", "lpath", "st");
  back.fromRawData(data);
  EXPECT_EQ(back.getID(), kId);
  EXPECT_EQ(back.getUpdateVersion(), 9);
  EXPECT_EQ(back.getCreatedVersion(), 4);
  EXPECT_EQ(back.getType(), 1);
  EXPECT_EQ(back.getName(), "a&b.txt");
  EXPECT_EQ(back.getSize(), 5000000000ULL);
  EXPECT_EQ(back.getModified(), ticksFromUnixSeconds(1700000000));
  EXPECT_EQ(back.getAttribs(), "at");
  EXPECT_EQ(back.getFlags(), "fl");
  EXPECT_EQ(back.getFriendly(), "fr");
  // Paths went in with "/" and come back with "\", so they need toSlashes before they are compared
  // with a virtual path.
  EXPECT_EQ(back.getParent(), "\\EXTERNAL\\P\\src");
  EXPECT_EQ(back.getFullPath(), "\\EXTERNAL\\P\\src\\a&b.txt");
  // Not part of the binary form: kept as they were.
  EXPECT_EQ(back.getSpare(), "keep");
  EXPECT_EQ(back.getLocalPath(), "lpath");
  EXPECT_EQ(back.getObjectId(), "");
  EXPECT_EQ(back.getSyncStatus(), "st");
}

TEST(FSSyncRecord, TicksCountFromTheGregorianEpoch) {
  // 1582-10-15 lies 141427 days before 1970-01-01: 141427 * 86400 = 12219292800 seconds, times
  // 10000000 ticks.
  EXPECT_EQ(ticksFromUnixSeconds(0), 122192928000000000ULL);
  EXPECT_EQ(ticksFromUnixSeconds(1), 122192928010000000ULL);
}

TEST(SyncPaths, RelativeKeyAndJoinUnderRoot) {
  const std::string root = "/EXTERNAL/Projects";
  struct Case {
    const char* path;
    const char* key;
  };
  // Removing the root from "/EXTERNAL/Projects/src/a.txt" leaves "/src/a.txt", and dropping the
  // one leading separator gives "src/a.txt".
  for (const Case c : {Case{"/EXTERNAL/Projects", "root"}, Case{"/EXTERNAL", "rootparent"},
                       Case{"/EXTERNAL/Projects/src/a.txt", "src/a.txt"},
                       Case{"/EXTERNAL/Other/x", ""}, Case{"", ""}, Case{"/", ""}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(relativeKey(c.path, root), c.key);
  }
  EXPECT_EQ(toBackslashes(relativeKey("/EXTERNAL/Projects/src/a.txt", root)), "src\\a.txt");
  EXPECT_EQ(toSlashes("src\\a\\b.txt"), "src/a/b.txt");

  struct Join {
    const char* relative;
    const char* path;
  };
  // "src//a.txt/" yields the pieces "src" and "a.txt". "/" has no such piece, so it is appended
  // whole after the joining "/", which gives the double slash at the end.
  for (const Join j : {Join{"src/a.txt", "/EXTERNAL/Projects/src/a.txt"},
                       Join{"src//a.txt/", "/EXTERNAL/Projects/src/a.txt"},
                       Join{"", "/EXTERNAL/Projects"}, Join{"/", "/EXTERNAL/Projects//"}}) {
    SCOPED_TRACE(j.relative);
    EXPECT_EQ(joinUnderRoot(j.relative, root), j.path);
  }
}

TEST(FSSyncRecord, TicksOfSecondsCountFrom1582AndStopAtTheirEnds) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The largest tick value divided by 10000000 is 1844674407370 whole seconds since 1582. One
  // second more would pass the 64-bit limit by 448385 ticks, so the result stays at the limit
  // instead of wrapping round.
  const std::pair<std::int64_t, std::uint64_t> cases[] = {
      {0, 122192928000000000ULL},
      {1700000000, 122192928000000000ULL + 17000000000000000ULL},
      {-12219292800, 0},  // 1582-10-15
      {-12219292801, 0},
      {std::numeric_limits<std::int64_t>::min(), 0},
      {kMax / 10000000 - 12219292800, kMax / 10000000 * 10000000},  // the last whole second
      {kMax / 10000000 - 12219292800 + 1, kMax},
      {std::numeric_limits<std::int64_t>::max(), kMax},
  };
  for (const auto& [seconds, ticks] : cases)
    EXPECT_EQ(ticksFromUnixSeconds(seconds), ticks) << seconds;
}

}  // namespace
