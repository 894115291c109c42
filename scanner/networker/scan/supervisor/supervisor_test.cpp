/*
 * Checks that calls on a default-constructed supervisor reach the queue given through WithOptions,
 * by looking at the queue's own length.
 */
#include "scanner/networker/scan/supervisor/supervisor.h"

#include <gtest/gtest.h>

#include "pkg/errors/testing.h"
#include "scanner/networker/scan/supervisor/strategy/priority_queue.h"

namespace hx::scanner {
namespace {

TEST(SupervisorTest, ForwardsToTheStrategyChosenByItsOptions) {
  auto q = std::make_shared<strategy::PriorityQueue>(
      [](const std::string&) { return strategy::Clock::now(); });
  Supervisor s;
  s.WithOptions(WithStrategy(q));
  s.Add("a");
  s.Add("b");
  s.Remove("a");
  // Still two: the removal does not shorten the queue, and Next below passes over "a".
  EXPECT_EQ(q->Len(), 2u);
  auto next = s.Next({});
  HX_ASSERT_OK(next);
  EXPECT_EQ(next->path, "b");
  EXPECT_THAT(s.ForceNext(), hx::testing::ErrorIs(strategy::kEmptyQueue));
}

}  // namespace
}  // namespace hx::scanner
