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

TEST(MemcacheTokenStorageTest, UnreachableServerFailsAtStart) {
  config::Config c;
  c.services.memcache.servers = {"127.0.0.1:1"};
  c.services.memcache.op_timeout = 1;
  EXPECT_THAT(NewMemcacheTokenStorage(c), hx::testing::ErrorIs(hx::kUnavailable));
}

}  // namespace
}  // namespace hx::messenger::storage
