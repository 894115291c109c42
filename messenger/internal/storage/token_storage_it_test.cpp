#include "messenger/internal/storage/token_storage.h"

#include "pkg/errors/testing.h"
#include "pkg/testenv/testenv.h"

namespace hx::messenger::storage {
namespace {

TEST(MemcacheTokenStorageTest, SetThenGetAgainstTheRealServer) {
  HX_REQUIRE_SERVER(addr, "HX_TEST_MEMCACHED");
  config::Config c;
  c.services.memcache.servers = {addr};
  c.services.memcache.max_parallel_op = 2;
  auto store = NewMemcacheTokenStorage(c);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  std::string token = NewRequestToken();
  ASSERT_EQ(token.size(), 36u);
  auto missing = (*store)->Get(token);
  EXPECT_EQ(missing.first, "invalid");
  EXPECT_THAT(missing.second, hx::testing::ErrorIs(hx::kNotFound));
  HX_ASSERT_OK((*store)->Set(token, "received"));
  HX_ASSERT_OK((*store)->Set(token, "completed"));
  auto got = (*store)->Get(token);
  HX_ASSERT_OK(got.second);
  EXPECT_EQ(got.first, "completed");
}

// Keys with blanks or control characters would be written into the text protocol as commands of
// their own. They fail as an ordinary error before anything is sent, and the pooled connection
// (one slot, one kept) answers the next call in step. The injected commands only name keys of
// this test's own.
TEST(MemcacheTokenStorageTest, KeysThatAreNoPlainWordFailWithoutReachingTheServer) {
  HX_REQUIRE_SERVER(addr, "HX_TEST_MEMCACHED");
  config::Config c;
  c.services.memcache.servers = {addr};
  c.services.memcache.max_parallel_op = 1;
  c.services.memcache.max_idle_conns = 1;
  auto store = NewMemcacheTokenStorage(c);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  const std::string canary = hx::testenv::UniqueName("canary");
  const std::string injected = hx::testenv::UniqueName("injected");
  HX_ASSERT_OK((*store)->Set(canary, "received"));
  const std::string kKeys[] = {
      "x\r\nset " + injected + " 0 600 2\r\nok",
      "x\r\ndelete " + canary,
      "x\ndelete " + canary,
      canary + " " + canary,
      std::string("x\0y", 3),
      std::string(251, 'k'),
      "",
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& key : kKeys) {
      auto got = (*store)->Get(key);
      EXPECT_EQ(got.first, "invalid") << key;
      EXPECT_FALSE(got.second.has_value()) << key;
      EXPECT_FALSE((*store)->Set(key, "received").has_value()) << key;
    }
  }
  auto alive = (*store)->Get(canary);
  HX_EXPECT_OK(alive.second);
  EXPECT_EQ(alive.first, "received");
  EXPECT_THAT((*store)->Get(injected).second, hx::testing::ErrorIs(hx::kNotFound));
  const std::string token = NewRequestToken();
  HX_ASSERT_OK((*store)->Set(token, "completed"));
  EXPECT_EQ((*store)->Get(token).first, "completed");
}

TEST(MemcacheTokenStorageTest, UnreachableServerFailsAtStart) {
  config::Config c;
  c.services.memcache.servers = {"127.0.0.1:1"};
  c.services.memcache.op_timeout = 1;
  EXPECT_THAT(NewMemcacheTokenStorage(c), hx::testing::ErrorIs(hx::kUnavailable));
}

}  // namespace
}  // namespace hx::messenger::storage
