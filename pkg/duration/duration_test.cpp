#include "pkg/duration/duration.h"

#include <limits>

#include "pkg/errors/testing.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(DurationTest, Format) {
  const struct {
    nanoseconds d;
    const char* want;
  } kCases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {2200us, "2.2ms"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {3s, "3s"},
      {30min, "30m0s"},
      {90min, "1h30m0s"},
      {4min + 5001ms, "4m5.001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : kCases) EXPECT_EQ(hx::FormatDuration(c.d), c.want) << c.d.count();
}

TEST(DurationTest, ParseAccepts) {
  const struct {
    const char* text;
    nanoseconds want;
  } kCases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"5s", 5s},
      {"30s", 30s},
      {"1478s", 1478s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"-0s", 0ns},
      {"5.0s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},
      {"12\u03bcs", 12us},
      {"13ms", 13ms},
      {"14s", 14s},
      {"15m", 15min},
      {"16h", 16h},
      {"3h30m", 3h + 30min},
      {"1m30s", 90s},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"-1.5h", -90min},
      {"250ms", 250ms},
      {"5m", 5min},
      {"52763797000ns", 52763797000ns},
      {"0.3333333333333333333h", 20min},
      {"9007199254740993ns", nanoseconds((int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<int64_t>::min())},
      {"0.100000000000000000000h", 6min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
  };
  for (const auto& c : kCases)
    EXPECT_THAT(hx::ParseDuration(c.text), hx::testing::IsOkAndHolds(c.want)) << c.text;
}

TEST(DurationTest, ParseRejects) {
  const struct {
    const char* text;
    const char* want;
  } kCases[] = {
      {"", "invalid duration \"\""},
      {"3", "missing unit in duration \"3\""},
      {"5", "missing unit in duration \"5\""},
      {"-", "invalid duration \"-\""},
      {"s", "invalid duration \"s\""},
      {".", "invalid duration \".\""},
      {"-.", "invalid duration \"-.\""},
      {".s", "invalid duration \".s\""},
      {"+.s", "invalid duration \"+.s\""},
      {"1d", "unknown unit \"d\" in duration \"1d\""},
      {"1.5 s", "unknown unit \" s\" in duration \"1.5 s\""},
      {"3000000h", "invalid duration \"3000000h\""},
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\""},
      {"9223372036854775.808us", "invalid duration \"9223372036854775.808us\""},
      {"9223372036854ms775us808ns", "invalid duration \"9223372036854ms775us808ns\""},
      {"-9223372036854775809ns", "invalid duration \"-9223372036854775809ns\""},
  };
  for (const auto& c : kCases) {
    auto got = hx::ParseDuration(c.text);
    EXPECT_THAT(got, hx::testing::ErrorText(c.want)) << c.text;
    EXPECT_THAT(got, hx::testing::ErrorIs(hx::kInvalidArgument)) << c.text;
  }
}

TEST(DurationTest, FormatThenParseGivesTheValueBack) {
  for (nanoseconds d : std::initializer_list<nanoseconds>{1ns, 999ns, 1001us, 59s + 999999999ns,
                                                          25h + 1ns, -90min}) {
    EXPECT_THAT(hx::ParseDuration(hx::FormatDuration(d)), hx::testing::IsOkAndHolds(d));
  }
}

}  // namespace
