#include "os/page_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace hx::os {
namespace {

// Mapped memory comes zeroed and whole: every page of sizes on and off a page's bound can be
// written and read back, and two mappings never overlap.
TEST(PageMemoryTest, MappedPagesAreZeroedWritableAndOwnTheirRange) {
  for (std::size_t bytes :
       {std::size_t(4096), std::size_t(4096 * 3 + 100), std::size_t(16) << 20}) {
    SCOPED_TRACE(bytes);
    auto* a = static_cast<unsigned char*>(MapZeroedPages(bytes));
    auto* b = static_cast<unsigned char*>(MapZeroedPages(bytes));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(a + bytes <= b || b + bytes <= a);
    for (std::size_t i = 0; i < bytes; i += 4096) ASSERT_EQ(a[i], 0) << i;
    EXPECT_EQ(a[bytes - 1], 0);
    std::memset(a, 0x5a, bytes);
    std::memset(b, 0xa5, bytes);
    EXPECT_EQ(a[bytes - 1], 0x5a);
    EXPECT_EQ(b[0], 0xa5);
    UnmapPages(a, bytes);
    UnmapPages(b, bytes);
  }
}

}  // namespace
}  // namespace hx::os
