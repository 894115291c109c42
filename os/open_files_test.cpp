#include "os/open_files.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace hx::os {
namespace {

// Each listener gets an even share of what the reserve leaves, never more than it wants and never
// nothing, whatever the limit.
TEST(OpenFilesTest, ListenerShareSplitsWhatTheReserveLeaves) {
  struct Case {
    std::size_t wanted, listeners;
    std::uint64_t limit;
    std::size_t share;
  } cases[] = {
      {512, 1, 1024, 512},    // 896 left: the cap as wanted
      {512, 2, 1024, 448},    // two listeners: 448 each
      {512, 3, 1024, 298},    //
      {512, 2, 524288, 512},  // reserve 4,096 at most
      {512, 2, 100, 18},      // reserve 64 at least: 36 left
      {512, 2, 64, 1},        // nothing left: still one
      {512, 0, 1024, 512},    // no listener count: one
      {512, 1, kNoOpenFileLimit, 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.wanted << " " << c.listeners << " " << c.limit);
    EXPECT_EQ(ListenerShare(c.wanted, c.listeners, c.limit), c.share);
  }
}

// Raising is done once: the soft limit ends at the hard one (or stays where a refusal left it),
// and a second call reports the first result.
TEST(OpenFilesTest, RaiseReachesTheHardLimitOnce) {
  const OpenFileLimit first = RaiseOpenFileLimit();
  EXPECT_GT(first.soft, 0u);
  EXPECT_GE(first.soft, first.before);
  if (first.error == 0) {
    EXPECT_EQ(first.soft, first.hard);
  }
  EXPECT_EQ(OpenFileLimitInForce(), first.soft);
  const OpenFileLimit again = RaiseOpenFileLimit();
  EXPECT_EQ(again.before, first.before);
  EXPECT_EQ(again.soft, first.soft);
}

// The start log's figure says what was done.
TEST(OpenFilesTest, DescribeSaysWhatWasDone) {
  struct Case {
    OpenFileLimit limit;
    const char* text;
  } cases[] = {
      {{1024, 524288, 524288, 0}, "open-file limit 524288 (raised from 1024)"},
      {{4096, 4096, 4096, 0}, "open-file limit 4096 (the hard limit)"},
      {{1024, 1024, 4096, EPERM}, "open-file limit 1024 (not raised to 4096: "},
      {{kNoOpenFileLimit, kNoOpenFileLimit, kNoOpenFileLimit, 0}, "no open-file limit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DescribeOpenFileLimit(c.limit).rfind(c.text, 0), 0u) << DescribeOpenFileLimit(c.limit);
  }
}

}  // namespace
}  // namespace hx::os
