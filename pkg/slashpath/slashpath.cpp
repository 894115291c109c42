/*
 * Normalises slash-separated paths by text alone, without asking the file system. Clean rebuilds a
 * path from a stack of its elements; Join glues its parts together and leaves the rest to Clean.
 */
#include "pkg/slashpath/slashpath.h"

#include <vector>

namespace hx::slashpath {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  std::size_t dotdots = 0;  // leading ".." elements of a relative path, which cannot be removed
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Only elements above the leading ".." ones can be popped: "../a/../../b" drops "a", keeps a
      // second ".." and gives "../../b".
      if (out.size() > dotdots) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
        ++dotdots;
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result += out[k];
  }
  return result.empty() ? "." : result;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  // The empty case is caught here because Clean would turn it into ".".
  return joined.empty() ? std::string() : Clean(joined);
}

}  // namespace hx::slashpath
