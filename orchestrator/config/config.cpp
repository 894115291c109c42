#include "orchestrator/config/config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/compat/compat.h"
#include "pkg/duration/duration.h"

namespace hx::orchestrator::config {

namespace {

constexpr const char* kDefaults = R"(log:
  stdout: false
  path: logs
  filename: log.json
scheduler:
  path: data
  interval: 10s
management:
  https:
    enabled: false
  telemetry:
    enabled: true
  window:
    size: 30m
    refresh_interval: 30s
)";

std::vector<std::string> Split(const std::string& key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = key.find('.', start);
    parts.push_back(key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Merges `over` into `base` key by key (mappings merge, anything else replaces).
void Merge(YAML::Node base, const YAML::Node& over) {
  for (const auto& kv : over) {
    const std::string k = kv.first.as<std::string>();
    YAML::Node existing = base[k];
    if (kv.second.IsMap() && existing.IsMap()) {
      Merge(existing, kv.second);
    } else {
      base[k] = YAML::Clone(kv.second);
    }
  }
}

// The most levels and nodes a configuration may hold, an alias counted as often as it is used: an
// alias of a node inside that node makes every walk of the tree go round for ever, and aliases of
// aliases multiply the nodes far beyond the file's size.
constexpr int kMaxLevels = 256;
constexpr long kMaxNodes = 1L << 20;

// Whether `node`, `level` levels down, stays within those bounds, counting its nodes into `nodes`.
bool Bounded(const YAML::Node& node, int level, long& nodes) {
  if (++nodes > kMaxNodes || level > kMaxLevels) return false;
  if (node.IsMap()) {
    for (const auto& kv : node) {
      if (!Bounded(kv.first, level + 1, nodes) || !Bounded(kv.second, level + 1, nodes)) {
        return false;
      }
    }
  } else if (node.IsSequence()) {
    for (const auto& item : node)
      if (!Bounded(item, level + 1, nodes)) return false;
  }
  return true;
}

// Whether every key of every mapping below `node` reads as a text: a list or a mapping used as a
// key cannot be named by a key path.
bool TextKeys(const YAML::Node& node) {
  if (node.IsMap()) {
    for (const auto& kv : node) {
      try {
        (void)kv.first.as<std::string>();
      } catch (const YAML::Exception&) {
        return false;
      }
      if (!TextKeys(kv.second)) return false;
    }
  } else if (node.IsSequence()) {
    for (const auto& item : node)
      if (!TextKeys(item)) return false;
  }
  return true;
}

bool IsNumberText(const std::string& s, bool& is_integer) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  std::strtoll(s.c_str(), &end, 10);
  if (end == s.c_str() + s.size()) {
    is_integer = true;
    return true;
  }
  std::strtod(s.c_str(), &end);
  is_integer = false;
  return end == s.c_str() + s.size() && s.find_first_of("0123456789") != std::string::npos &&
         s.find_first_of("xXpP") == std::string::npos;
}

}  // namespace

std::chrono::nanoseconds ParseDurationValue(const std::string& text) {
  bool integer = false;
  if (IsNumberText(text, integer)) {
    if (integer) return std::chrono::nanoseconds(std::strtoll(text.c_str(), nullptr, 10));
    const double v = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(v) || std::fabs(v) > 9.2e18) return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(static_cast<std::int64_t>(v));
  }
  auto d = hx::ParseDuration(text);
  return d ? *d : std::chrono::nanoseconds(0);
}

hx::Status RequireMilliseconds(const std::string& key, std::chrono::nanoseconds value) {
  if (value.count() > 0 && value < std::chrono::milliseconds(1))
    return hx::Fail(hx::kInvalidArgument,
                    key + " (" + hx::FormatDuration(value) +
                        ") is below one millisecond: write the value with a unit, for example 10s");
  return {};
}

Config::Config() : root_(std::make_unique<YAML::Node>(YAML::NodeType::Map)) {}
Config::~Config() = default;
Config::Config(const Config& o) : root_(std::make_unique<YAML::Node>(YAML::Clone(*o.root_))) {}
Config& Config::operator=(const Config& o) {
  root_ = std::make_unique<YAML::Node>(YAML::Clone(*o.root_));
  return *this;
}

hx::Result<Config> Config::FromYaml(const std::string& yaml, bool with_defaults) {
  Config c;
  if (with_defaults) *c.root_ = YAML::Load(kDefaults);
  YAML::Node doc;
  try {
    doc = YAML::Load(yaml);
  } catch (const YAML::Exception& e) {
    return hx::Fail(hx::kCorrupt, std::string("yaml: ") + e.what());
  }
  if (doc.IsNull()) return c;
  if (!doc.IsMap()) return hx::Fail(hx::kCorrupt, "yaml: the configuration is not a mapping");
  if (long nodes = 0; !Bounded(doc, 0, nodes)) {
    return hx::Fail(hx::kCorrupt, "yaml: the configuration nests deeper than " +
                                      std::to_string(kMaxLevels) + " levels or holds more than " +
                                      std::to_string(kMaxNodes) + " nodes");
  }
  if (!TextKeys(doc)) return hx::Fail(hx::kCorrupt, "yaml: a key of the configuration is not a text");
  Merge(*c.root_, doc);
  return c;
}

hx::Result<Config> Config::Load(const std::string& path) {
  const std::filesystem::path native = hx::compat::Utf8Path(path).lexically_normal();
  const std::u8string u8 = native.u8string();
  const std::string clean(u8.begin(), u8.end());
  std::ifstream in(native);
  if (!in) return hx::Fail(hx::kNotFound, "open " + clean + ": no such file or directory");
  std::stringstream ss;
  ss << in.rdbuf();
  auto c = FromYaml(ss.str(), true);
  if (!c) return std::unexpected(hx::wrap(c.error(), clean));
  return c;
}

std::optional<YAML::Node> Config::Find(const std::string& key) const {
  YAML::Node node;
  {
    std::shared_lock lock(*mu_);
    node = YAML::Clone(*root_);
  }
  for (const auto& part : Split(key)) {
    if (!node.IsMap()) return std::nullopt;
    YAML::Node next = node[part];
    if (!next.IsDefined()) return std::nullopt;
    node.reset(next);
  }
  return node;
}

bool Config::Exists(const std::string& key) const {
  auto n = Find(key);
  return n && !n->IsNull();
}

std::string Config::String(const std::string& key) const {
  auto n = Find(key);
  if (!n || !n->IsScalar()) return {};
  return n->Scalar();
}

bool Config::Bool(const std::string& key) const {
  const std::string s = String(key);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

std::chrono::nanoseconds Config::Duration(const std::string& key) const {
  return ParseDurationValue(String(key));
}

std::optional<RawValue> Config::Raw(const std::string& key) const {
  auto n = Find(key);
  if (!n || n->IsNull()) return std::nullopt;
  RawValue v;
  if (!n->IsScalar()) {
    v.kind = RawValue::Kind::kOther;
    std::stringstream ss;
    ss << *n;
    v.text = ss.str();
    return v;
  }
  v.text = n->Scalar();
  if (n->Tag() == "!") {  // quoted: a text
    v.kind = RawValue::Kind::kText;
    return v;
  }
  bool integer = false;
  if (IsNumberText(v.text, integer)) {
    if (integer) {
      errno = 0;
      v.integer = std::strtoll(v.text.c_str(), nullptr, 10);
      if (errno != ERANGE) {
        v.kind = RawValue::Kind::kInteger;
        return v;
      }
    }
    v.kind = RawValue::Kind::kFloat;
    v.number = std::strtod(v.text.c_str(), nullptr);
    return v;
  }
  if (v.text == "true" || v.text == "false" || v.text == "True" || v.text == "False" ||
      v.text == "TRUE" || v.text == "FALSE") {
    v.kind = RawValue::Kind::kBool;
    return v;
  }
  v.kind = RawValue::Kind::kText;
  return v;
}

hx::Result<std::string> Config::MustString(const std::string& key) const {
  std::string s = String(key);
  if (s.empty()) return hx::Fail(hx::kInvalidArgument, "missing required configuration key " + key);
  return s;
}

hx::Result<std::chrono::nanoseconds> Config::MustDuration(const std::string& key) const {
  auto d = Duration(key);
  if (d.count() == 0)
    return hx::Fail(hx::kInvalidArgument, "missing required configuration key " + key);
  return d;
}

Config Config::Sub(const std::string& key) const {
  Config c;
  auto n = Find(key);
  if (n && n->IsMap()) *c.root_ = YAML::Clone(*n);
  return c;
}

std::vector<std::string> Config::Keys(const std::string& key) const {
  std::vector<std::string> keys;
  auto n = Find(key);
  if (!n || !n->IsMap()) return keys;
  for (const auto& kv : *n) keys.push_back(kv.first.as<std::string>());
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace hx::orchestrator::config
