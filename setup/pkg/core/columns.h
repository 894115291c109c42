// setup/pkg/core/columns.h: a column aligner for tab-separated lines.
//
// Consecutive lines that hold tabs form a block; in a block, the text before each tab is a cell,
// padded with blanks to the widest cell of its column plus `padding` (the text after a line's
// last tab is not a cell and is left as it is). A line without a tab ends the block. So with a
// padding of 2, a line that starts with a tab starts with two blanks.
//
// Pure function, thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hx::setup {

std::string AlignColumns(std::string_view text, std::size_t padding = 2);

}  // namespace hx::setup
