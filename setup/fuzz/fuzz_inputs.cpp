/*
 * Turns raw fuzz bytes into input for the option parser, the configuration path scan and the YAML
 * reader, then checks a property of what comes back. The two command line entries first cut the
 * bytes at each NUL into arguments, while the YAML entry takes them as one text. That entry loads
 * the text a second time to collect the keys it holds, so that lookups also reach values that
 * exist.
 */
#include "setup/fuzz/fuzz_inputs.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/fuzzing/invariant.h"
#include "setup/cmd/cli/cli.h"
#include "setup/pkg/core/config.h"
#include "setup/pkg/core/go_flags.h"

namespace hx::setup::fuzz {
namespace {

using hx::fuzz::Check;

// The dotted key paths of the mappings below `node`, `budget` at most.
void KeyPaths(const YAML::Node& node, const std::string& prefix, int depth, int& budget,
              std::vector<std::string>& out) {
  // The root is at depth 0, so mappings down to depth 6 are walked and a path has at most seven
  // parts.
  if (!node.IsMap() || depth > 6) return;
  for (const auto& kv : node) {
    // The count is passed by reference through the recursion, so it limits the whole walk and not
    // each mapping.
    if (--budget < 0) return;
    std::string name;
    try {
      name = kv.first.as<std::string>();
    } catch (const YAML::Exception&) {
      // A key that does not convert to text, such as a sequence, has no dotted path.
      continue;
    }
    const std::string path = prefix.empty() ? name : prefix + "." + name;
    out.push_back(path);
    KeyPaths(kv.second, path, depth + 1, budget, out);
  }
}

// The arguments of a command line given as texts separated by NUL bytes.
std::vector<std::string> Arguments(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The <= lets a final NUL yield a last empty argument: "a" and a NUL give "a" and "", and empty
  // input gives one empty argument.
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\0', start), text.size());
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace

void CommandLineFlags(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> args = Arguments(data, size);
  std::string config;
  bool silent = false;
  GoFlags flags("hx-setup-tui");
  flags.String("config", &config, "path to config file");
  flags.String("c", &config, "alias for path to config file");
  flags.Bool("s", &silent, "suppress informational output");
  switch (flags.Parse(args)) {
    case GoFlags::Outcome::kError:
      Check(!flags.Error().empty(), "a refused command line names its problem");
      break;
    case GoFlags::Outcome::kParsed: {
      const auto& rest = flags.Args();
      // The sizes are compared first, because args.end() less a larger count would point before
      // the beginning.
      Check(rest.size() <= args.size() &&
                std::equal(rest.begin(), rest.end(), args.end() - static_cast<long>(rest.size())),
            "the arguments left are the tail of those given");
      break;
    }
    case GoFlags::Outcome::kHelp:
      break;
  }
  (void)flags.Usage();
}

void ConfigScan(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> args = Arguments(data, size);
  const std::string path = cli::ConfigFlag(args);
  // The path is an argument of its own or the end of one ("--config=<path>", "-c<path>").
  Check(path.empty() || std::any_of(args.begin(), args.end(),
                                    [&](const std::string& a) { return a.ends_with(path); }),
        "the configuration path is one of the arguments given");
}

void ConfigFile(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = Config::Parse(text);
  if (!config) return;
  std::vector<std::string> keys = {"async.root", "harbex.root", "nssm", "", ".", "a..b"};
  try {
    int budget = 500;
    KeyPaths(YAML::Load(std::string(text)), "", 0, budget, keys);
  } catch (const YAML::Exception&) {
  }
  for (const std::string& key : keys) {
    const auto value = config->Get(key);
    const auto required = config->Require(key);
    // Both lookups must agree for absent, non-scalar and empty values too, so the keys need not
    // exist.
    Check(required.has_value() == (value.has_value() && !value->empty()),
          "a required key is there when it has a text");
  }
}

}  // namespace hx::setup::fuzz
