#include "pkg/errors/error.h"

#include <cstring>

#include "pkg/errors/testing.h"

namespace {

const std::error_code kClaimed = hx::Sentinel("network already claimed");
const std::error_code kOther = hx::Sentinel("network already claimed");

TEST(ErrorTest, WrapAndJoinKeepTheKind) {
  hx::Error base(hx::kNotFound, "key /a");
  hx::Error wrapped = hx::wrap(base, "claim network");
  EXPECT_EQ(wrapped.message(), "claim network: key /a");
  EXPECT_TRUE(hx::is(wrapped, hx::kNotFound));
  hx::Error joined = hx::join(wrapped, "run failed");
  EXPECT_EQ(joined.message(), "run failed\nclaim network: key /a");
  EXPECT_TRUE(hx::is(joined, hx::kNotFound));
  EXPECT_FALSE(hx::is(joined, hx::kTimeout));
}

TEST(ErrorTest, JoinOfSeveralMatchesEachKind) {
  auto e = hx::join({hx::Error(hx::kTimeout, "a"), hx::Error(kClaimed, "b")});
  EXPECT_EQ(e.message(), "a\nb");
  EXPECT_TRUE(hx::is(e, hx::kTimeout));
  EXPECT_TRUE(hx::is(e, kClaimed));
}

TEST(ErrorTest, BecauseReadsAsOneLineAndMatchesBothKinds) {
  auto e = hx::because(hx::wrap(hx::Error(hx::kCanceled, "canceled"), "etcd watch"),
                       hx::Error(kClaimed, "gone"));
  EXPECT_EQ(e.message(), "etcd watch: canceled: gone");
  EXPECT_EQ(e.code(), hx::kCanceled);
  EXPECT_TRUE(hx::is(e, kClaimed));
}

TEST(ErrorTest, AlsoAddsAKindAndKeepsTextAndFirstKind) {
  const hx::Error err = hx::also(hx::Error(hx::kNotFound, "open /a"), kClaimed);
  EXPECT_EQ(err.message(), "open /a");
  EXPECT_EQ(err.code(), hx::kNotFound);
  EXPECT_TRUE(hx::is(err, kClaimed));
  EXPECT_TRUE(hx::is(hx::wrap(err, "lock"), kClaimed));
  EXPECT_FALSE(hx::is(err, kOther));
}

TEST(ErrorTest, SentinelsCompareByIdentityNotText) {
  EXPECT_NE(kClaimed, kOther);
  EXPECT_EQ(kClaimed.message(), "network already claimed");
  hx::Error e(kClaimed);
  EXPECT_EQ(e.message(), "network already claimed");
  EXPECT_TRUE(hx::is(e, kClaimed));
  EXPECT_FALSE(hx::is(e, kOther));
}

TEST(ErrorTest, FromErrnoMapsToSentinels) {
  const struct {
    int err;
    std::error_code want;
  } kCases[] = {
      {ENOENT, hx::kNotFound},         {ENOTDIR, hx::kNotFound},
      {EACCES, hx::kPermissionDenied}, {EPERM, hx::kPermissionDenied},
      {EMFILE, hx::kLimitReached},     {EEXIST, hx::kAlreadyExists},
      {ESRCH, hx::kNotFound},          {EIO, hx::kIO},
  };
  for (const auto& c : kCases) {
    auto e = hx::FromErrno(c.err, "open /x");
    EXPECT_TRUE(hx::is(e, c.want)) << std::strerror(c.err);
    EXPECT_EQ(e.message(), std::string("open /x: ") + std::strerror(c.err));
  }
}

TEST(ErrorTest, MatchersCheckTheKind) {
  hx::Result<int> bad = hx::Fail(hx::kClosed, "queue closed");
  hx::Result<int> good = 7;
  EXPECT_THAT(bad, hx::testing::ErrorIs(hx::kClosed));
  EXPECT_THAT(bad, hx::testing::ErrorText("queue closed"));
  EXPECT_THAT(good, hx::testing::IsOkAndHolds(7));
}

TEST(ErrorTest, EncloseSetsTheCauseInTheMiddleAndKeepsItsKinds) {
  hx::Error cause = hx::because(hx::Error(hx::kIO, "exit status 1"), hx::Error(hx::kTimeout));
  hx::Error err = hx::enclose("run php: ", hx::wrap(cause, "wait"), ": Failed to setup\n");
  EXPECT_EQ(err.message(), "run php: wait: exit status 1: timed out: Failed to setup\n");
  EXPECT_TRUE(hx::is(err, hx::kIO));
  EXPECT_TRUE(hx::is(err, hx::kTimeout));
  EXPECT_EQ(hx::enclose("", hx::Error(hx::kNotFound, "x"), "").message(), "x");
}

}  // namespace
