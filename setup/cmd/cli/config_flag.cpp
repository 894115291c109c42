// The early scan of the command line for the configuration path, apart from the command tree
// (which needs the configuration to be built) and from its dependencies.
#include <string>
#include <vector>

#include "setup/cmd/cli/cli.h"

namespace hx::setup::cli {

std::string ConfigFlag(const std::vector<std::string>& args) {
  std::string path;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') continue;
    const bool long_form = a.starts_with("--");
    const std::string name = a.substr(long_form ? 2 : 1, a.find('=') == std::string::npos
                                                             ? std::string::npos
                                                             : a.find('=') - (long_form ? 2 : 1));
    const bool has_value = a.find('=') != std::string::npos;
    const bool known = long_form ? name == "config" : name == "c";
    if (known) {
      if (has_value) {
        path = a.substr(a.find('=') + 1);
      } else if (i + 1 < args.size()) {
        path = args[++i];
      }
      continue;
    }
    if (!long_form && a.size() > 2 && a[1] == 'c' && !has_value) {  // -c<path>
      path = a.substr(2);
      continue;
    }
    // An unknown flag takes the next argument as its value unless that looks like a flag.
    if (!has_value && i + 1 < args.size() && !args[i + 1].starts_with("-")) ++i;
  }
  return path;
}

}  // namespace hx::setup::cli
