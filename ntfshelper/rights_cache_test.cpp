#include "ntfshelper/rights_cache.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

constexpr Poco::Int64 kLifetimeMs = 30;
constexpr Poco::Timestamp::TimeVal kLifetime = kLifetimeMs * 1000;  // microseconds

// Steps of adds and gets at given times (microseconds) against one cache, each get with what it
// must give: ages just below and at the lifetime, reads that do not renew, a replacement that
// restarts the age, and an add that drops every entry of the lifetime's age or more (seen by
// moving the clock back, where a kept entry would still be young).
TEST(RightsCacheTest, EntriesLiveTheirLifetimeFromTheirAdd) {
  struct Step {
    Poco::Timestamp::TimeVal at;
    bool add;
    std::string key, value;  // for a get: the value wanted, empty for nothing
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } kCases[] = {
      {"young and old", {{0, true, "a", "r"}, {kLifetime - 1, false, "a", "r"},
                         {kLifetime, false, "a", ""}}},
      {"reading does not renew", {{0, true, "a", "r"}, {kLifetime / 2, false, "a", "r"},
                                  {kLifetime - 1, false, "a", "r"}, {kLifetime, false, "a", ""}}},
      {"an expired entry is dropped by its get", {{0, true, "a", "r"}, {kLifetime, false, "a", ""},
                                                  {1, false, "a", ""}}},
      {"a replacement restarts the age", {{0, true, "a", "r"}, {10, true, "a", "rw"},
                                          {kLifetime + 5, false, "a", "rw"},
                                          {kLifetime + 10, false, "a", ""}}},
      {"an add drops the old entries", {{0, true, "a", "r"}, {5, true, "b", "w"},
                                        {kLifetime, true, "c", "x"}, {1, false, "a", ""},
                                        {1, false, "b", "w"}, {1, false, "c", "x"}}},
      {"keys are whole texts", {{0, true, "/p,ann", "r"}, {1, false, "/p,an", ""},
                                {1, false, "/P,ann", ""}, {1, false, "/p,ann", "r"}}},
  };
  for (const auto& c : kCases) {
    Poco::Timestamp::TimeVal now = 0;
    RightsCache cache(kLifetimeMs, [&now] { return now; });
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      now = step.at;
      if (step.add) {
        cache.add(step.key, step.value);
        continue;
      }
      const std::optional<std::string> got = cache.get(step.key);
      EXPECT_EQ(got.value_or(""), step.value) << c.name << ", step " << i;
      EXPECT_EQ(got.has_value(), !step.value.empty()) << c.name << ", step " << i;
    }
  }
}

TEST(RightsCacheTest, LifetimeIsAtLeast25Milliseconds) {
  try {
    RightsCache cache(24);
    FAIL() << "24 ms taken";
  } catch (const Poco::InvalidArgumentException& e) {
    EXPECT_EQ(e.message(), "expireTime must be at least 25 ms");
  }
  RightsCache cache(25);
  cache.add("k", "r");
  EXPECT_EQ(cache.get("k").value_or(""), "r");
}

}  // namespace
