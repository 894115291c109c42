// orchestrator/config/config.h: the orchestrator's configuration store.
//
// One YAML document addressed by dot-joined key paths ("management.https.enabled"), case-
// sensitive. Load() starts from the nine built-in defaults and merges the file over them key by
// key. Values are read in the orchestrator's value forms:
//   text      a string as written; any other scalar in its text form (500 -> "500")
//   boolean   "1", "t", "T", "TRUE", "true", "True" are true; anything else is false
//   duration  a bare number counts nanoseconds (fraction dropped); otherwise a sequence of
//             numbers with units ("300ms", "1h30m"); an unreadable value is zero
// Raw() gives a scalar with its kind, for the bounded integer settings.
//
// Thread-safety: a loaded store is read-only; every const method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "pkg/errors/error.h"

namespace YAML {
class Node;
}

namespace hx::orchestrator::config {

// A scalar as the YAML document holds it.
struct RawValue {
  enum class Kind { kInteger, kFloat, kText, kBool, kOther };
  Kind kind = Kind::kOther;
  std::int64_t integer = 0;
  double number = 0;
  std::string text;  // the scalar as written (also for kText)
};

class Config {
 public:
  Config();  // empty
  ~Config();
  Config(const Config&);
  Config& operator=(const Config&);

  // The nine built-in defaults, then the YAML file at `path` merged over them.
  static hx::Result<Config> Load(const std::string& path);
  // The same from a YAML text (for tests).
  static hx::Result<Config> FromYaml(const std::string& yaml, bool with_defaults = true);

  bool Exists(const std::string& key) const;
  std::string String(const std::string& key) const;
  bool Bool(const std::string& key) const;
  std::chrono::nanoseconds Duration(const std::string& key) const;
  std::optional<RawValue> Raw(const std::string& key) const;
  // Missing (empty, or zero for a duration) is an error naming the key.
  hx::Result<std::string> MustString(const std::string& key) const;
  hx::Result<std::chrono::nanoseconds> MustDuration(const std::string& key) const;
  // The subtree under `key` as a store of its own.
  Config Sub(const std::string& key) const;
  // The child keys of a mapping, in ascending byte order.
  std::vector<std::string> Keys(const std::string& key) const;

 private:
  std::optional<YAML::Node> Find(const std::string& key) const;
  std::unique_ptr<YAML::Node> root_;
  std::shared_ptr<std::shared_mutex> mu_ = std::make_shared<std::shared_mutex>();  // reads of root_
};

// Reads a duration in the orchestrator's value forms; unreadable text is zero.
std::chrono::nanoseconds ParseDurationValue(const std::string& text);
// Refuses a positive duration below one millisecond for a key that paces a loop or a restart
// (a bare number counts nanoseconds, so "interval: 10" would spin).
hx::Status RequireMilliseconds(const std::string& key, std::chrono::nanoseconds value);

}  // namespace hx::orchestrator::config
