#include "messenger/internal/storage/token_storage.h"

#include <gtest/gtest.h>

namespace hx::messenger::storage {
namespace {

TEST(IsRequestTokenTest, OnlyTheUuidTextForm) {
  const std::string kUuid = "0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
  const struct {
    std::string text;
    bool token;
  } kCases[] = {
      {kUuid, true},
      {"0F8E2C1A-3B4D-4E5F-8A9B-0C1D2E3F4A5B", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {kUuid.substr(1), false},                          // 35 characters
      {kUuid + "0", false},                              // 37
      {"", false},
      {"0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5g", false},  // not a hex digit
      {"0f8e2c1a3-b4d-4e5f-8a9b-0c1d2e3f4a5b", false},  // a dash out of its place
      {"0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a-b", false},
      {"0f8e2c1a 3b4d-4e5f-8a9b-0c1d2e3f4a5b", false},
      {"0f8e2c1a-3b4d-4e5f-8a9b\r\n0c1d2e3f4a", false},
      {std::string("0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5") + '\0', false},
      {"x\r\nset k 0 600 2\r\nok\r\nabcdefghijk", false},
      {"------------------------------------", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsRequestToken(c.text), c.token) << c.text;
  for (int i = 0; i < 100; ++i) {
    std::string made = NewRequestToken();
    EXPECT_TRUE(IsRequestToken(made)) << made;
  }
}

}  // namespace
}  // namespace hx::messenger::storage
