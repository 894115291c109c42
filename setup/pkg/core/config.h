// setup/pkg/core/config.h: the setup configuration.
//
// A YAML document whose values are addressed by dotted key paths: "async.root" is the key "root"
// inside the mapping "async". The file is read once, after its path has been cleaned lexically;
// nothing else (environment, defaults, other files) is merged in.
//
// Where the file is: a path given on the front end's command line is used as given; otherwise
// "setup-config.yaml" in the folder of the program's own file when that file exists, else the
// relative name "config.yaml", which resolves against the working folder.
//
// Thread-safety: a loaded Config is read-only and may be read from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "os/system_info.h"
#include "pkg/errors/error.h"

namespace hx::setup {

class Config {
 public:
  Config() = default;
  explicit Config(YAML::Node root) : root_(std::move(root)) {}

  // Parses a YAML text; kCorrupt with the parser's message when it is not YAML.
  static hx::Result<Config> Parse(std::string_view text);

  // The scalar at the dotted key path, as text; empty when a part is missing or the value is not
  // a scalar.
  std::optional<std::string> Get(std::string_view key) const;
  // The text at `key`; fails with "invalid value: <key>=" when it is missing or empty.
  hx::Result<std::string> Require(std::string_view key) const;

 private:
  YAML::Node root_;
};

// Reads the configuration file at `path` (cleaned lexically first). The error reads
// "error loading config <path quoted>: <cause>", with the path as given.
hx::Result<Config> LoadConfig(const std::string& path);

// The configuration path to use when none was given (see above).
std::string DefaultConfigPath(os::SystemInfo& system = os::DefaultSystemInfo());

}  // namespace hx::setup
