/*
 * Compares whole aligned texts, covering a block ended by a plain line, an empty cell, a two-byte
 * letter counted as one column, and input with and without a final newline.
 */
#include "setup/pkg/core/columns.h"

#include <gtest/gtest.h>

namespace hx::setup {
namespace {

TEST(AlignColumnsTest, CellsOfABlockShareTheirWidth) {
  const std::pair<const char*, const char*> cases[] = {
      {"Usage:\n\thx-setup-cli install <service>\n", "Usage:\n  hx-setup-cli install <service>\n"},
      {"a\tb\nlonger\tc\nplain\nx\ty\n", "a       b\nlonger  c\nplain\nx  y\n"},
      {"k\tv\tw\nkey\t\tz", "k    v  w\nkey     z"},
      {"\u00e9\tx\nab\ty", "\u00e9   x\nab  y"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(AlignColumns(in), want) << in;
}

}  // namespace
}  // namespace hx::setup
