/*
 * Loads a YAML text into a node tree and answers dotted key lookups on it. LoadConfig reads the
 * whole file and hands it to Parse, wrapping each failure with the path as given; Get walks the
 * tree and Require adds the rule that a value must not be empty.
 */
#include "setup/pkg/core/config.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/compat/compat.h"
#include "pkg/quote/quote.h"
#include "pkg/slashpath/slashpath.h"

namespace hx::setup {

hx::Result<Config> Config::Parse(std::string_view text) {
  try {
    return Config(YAML::Load(std::string(text)));
  } catch (const YAML::Exception& e) {
    return hx::Fail(hx::kCorrupt, e.what());
  }
}

namespace {

// The node at the dotted path below `node`; an invalid node when a part is missing. Const all
// the way: a non-const operator[] would add the missing keys to the tree.
std::optional<YAML::Node> Find(const YAML::Node& node, std::string_view key) {
  // A scalar or list on the way ends the search: with "nssm: x", the key "nssm.root" finds
  // nothing.
  if (!node.IsMap()) return std::nullopt;
  const auto dot = key.find('.');
  // Without a dot, substr takes the whole rest of the key. "async.root" looks up "async" here and
  // passes "root" on; a key that itself contains a dot cannot be reached.
  const YAML::Node child = node[std::string(key.substr(0, dot))];
  if (!child) return std::nullopt;
  if (dot == std::string_view::npos) return child;
  return Find(child, key.substr(dot + 1));
}

}  // namespace

std::optional<std::string> Config::Get(std::string_view key) const {
  try {
    const auto node = Find(root_, key);
    // An explicit null is not a scalar to yaml-cpp, so it counts as missing.
    if (!node || !node->IsScalar()) return std::nullopt;
    return node->Scalar();
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

hx::Result<std::string> Config::Require(std::string_view key) const {
  auto value = Get(key);
  if (!value || value->empty())
    return hx::Fail(hx::kInvalidArgument, "invalid value: " + std::string(key) + "=");
  return *value;
}

hx::Result<Config> LoadConfig(const std::string& path) {
  const std::string context = "error loading config " + hx::Quote(path);
  const std::string cleaned = slashpath::Clean(path);
  std::ifstream in(compat::Utf8Path(cleaned), std::ios::binary);
  // The cause names the cleaned path that was opened, the context the path as given.
  if (!in) return hx::Fail(hx::wrap(hx::FromErrno(errno, "open " + cleaned), context));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return hx::Fail(hx::wrap(hx::FromErrno(errno, "read " + cleaned), context));
  auto config = Config::Parse(text.str());
  if (!config) return hx::Fail(hx::wrap(config.error(), context));
  return config;
}

std::string DefaultConfigPath(os::SystemInfo& system) {
  if (auto folder = system.ProgramFolder()) {
    std::string candidate = *folder + "/setup-config.yaml";
    std::error_code ec;
    // The error_code overload reports failure as false instead of throwing, so an unreadable
    // folder leads to the fallback.
    if (std::filesystem::exists(compat::Utf8Path(candidate), ec)) return candidate;
  }
  return "config.yaml";
}

}  // namespace hx::setup
