/*
 * Cuts the text into lines and works block by block: a first pass over a block finds the widest
 * cell of each column, a second writes the cells padded to that width. Lines and cells are views
 * into the caller's text and are copied only into the result.
 */
#include "setup/pkg/core/columns.h"

#include <vector>

namespace hx::setup {
namespace {

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Display width: UTF-8 continuation bytes take no column.
std::size_t Width(std::string_view cell) {
  std::size_t n = 0;
  for (unsigned char c : cell)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

std::string AlignColumns(std::string_view text, std::size_t padding) {
  const std::vector<std::string_view> lines = Split(text, '\n');
  std::string out;
  std::size_t i = 0;
  while (i < lines.size()) {
    std::size_t end = i;
    while (end < lines.size() && lines[end].find('\t') != std::string_view::npos) ++end;
    if (end == i) {  // a line without cells
      out += lines[i];
      if (i + 1 < lines.size()) out += '\n';
      ++i;
      continue;
    }
    std::vector<std::vector<std::string_view>> rows;
    std::vector<std::size_t> widths;
    for (std::size_t k = i; k < end; ++k) {
      rows.push_back(Split(lines[k], '\t'));
      for (std::size_t c = 0; c + 1 < rows.back().size(); ++c) {
        // Columns are visited from 0 upwards, so the list grows by at most one entry here.
        if (widths.size() <= c) widths.push_back(0);
        widths[c] = std::max(widths[c], Width(rows.back()[c]));
      }
    }
    for (std::size_t k = 0; k < rows.size(); ++k) {
      const auto& cells = rows[k];
      for (std::size_t c = 0; c + 1 < cells.size(); ++c) {
        out += cells[c];
        // For "a" beside "longer" with a padding of 2 this adds 6 - 1 + 2 = 7 blanks; the width is
        // a maximum, so the difference cannot wrap.
        out.append(widths[c] - Width(cells[c]) + padding, ' ');
      }
      out += cells.back();
      if (i + k + 1 < lines.size()) out += '\n';
    }
    i = end;
  }
  return out;
}

}  // namespace hx::setup
