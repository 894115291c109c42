// setup/pkg/core/registry.h: registry reads and the machine environment, for the setup steps.
//
// Every key is below HKEY_LOCAL_MACHINE, read in the 64-bit view.
//   ReadSubKeyDefaultValue  the first non-empty default value of a subkey of the keys, in order,
//                           skipping subkeys named in `skip` (ignoring case); failure: "no
//                           matching subkey with a default value found"
//   ReadStringValue         the first non-empty string value `name` of the keys, unexpanded;
//                           failure: "no %q value found in the given registry keys"
//   IsServiceInstalled      true as soon as one of the keys exists
//   SetMachineEnv           writes a machine-wide environment variable (a plain string) and sets
//                           it in this process's environment, so programs started later see it;
//                           failures: "open environment key: %w", "set %s: %w"
//
// Thread-safety: any thread; SetMachineEnv changes the process environment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace hx::setup {

hx::Result<std::string> ReadSubKeyDefaultValue(const std::vector<std::string>& keys,
                                               const std::vector<std::string>& skip);
hx::Result<std::string> ReadStringValue(const std::vector<std::string>& keys,
                                        std::string_view name);
bool IsServiceInstalled(const std::vector<std::string>& keys);
hx::Status SetMachineEnv(std::string_view name, std::string_view value);

// True when `list` holds `name`, ignoring ASCII case.
bool containsFold(const std::vector<std::string>& list, std::string_view name);

}  // namespace hx::setup
