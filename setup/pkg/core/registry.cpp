#include "setup/pkg/core/registry.h"

#include <cerrno>
#include <cstdlib>

#include "os/process_environment.h"
#include "pkg/quote/quote.h"
#include "setup/pkg/core/system.h"

namespace hx::setup {
namespace {

constexpr auto kView = os::RegistryView::k64;

// The non-empty string (or expandable string) value `name` of `key`, unexpanded.
std::optional<std::string> NonEmptyString(const std::string& key, std::string_view name) {
  auto value = System().registry->ReadValue(key, kView, name);
  if (!value) return std::nullopt;
  if (value->type != os::RegistryType::kString && value->type != os::RegistryType::kExpandString)
    return std::nullopt;
  if (value->text.empty()) return std::nullopt;
  return value->text;
}

}  // namespace

bool containsFold(const std::vector<std::string>& list, std::string_view name) {
  const std::string folded = os::FoldedName(name);
  for (const auto& item : list)
    if (os::FoldedName(item) == folded) return true;
  return false;
}

hx::Result<std::string> ReadSubKeyDefaultValue(const std::vector<std::string>& keys,
                                               const std::vector<std::string>& skip) {
  os::RegistryStore& registry = *System().registry;
  for (const auto& key : keys) {
    auto exists = registry.KeyExists(key, kView);
    if (!exists || !*exists) continue;
    auto names = registry.SubKeyNames(key, kView);
    if (!names) continue;
    for (const auto& name : *names) {
      if (containsFold(skip, name)) continue;
      if (auto value = NonEmptyString(key + "\\" + name, "")) return *value;
    }
  }
  return hx::Fail(hx::kNotFound, "no matching subkey with a default value found");
}

hx::Result<std::string> ReadStringValue(const std::vector<std::string>& keys,
                                        std::string_view name) {
  for (const auto& key : keys) {
    if (auto value = NonEmptyString(key, name)) return *value;
  }
  return hx::Fail(hx::kNotFound,
                  "no " + hx::Quote(name) + " value found in the given registry keys");
}

bool IsServiceInstalled(const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    auto exists = System().registry->KeyExists(key, kView);
    if (exists && *exists) return true;
  }
  return false;
}

hx::Status SetMachineEnv(std::string_view name, std::string_view value) {
  auto key = System().registry->Open(os::kMachineEnvironmentKey, os::RegistryAccess::kReadWrite,
                                     kView);
  if (!key) return hx::Fail(hx::wrap(key.error(), "open environment key"));
  if (auto ok = key->WriteString(name, std::string(value)); !ok)
    return hx::Fail(hx::wrap(ok.error(), "set " + std::string(name)));
  if (auto set = os::SetProcessVariable(std::string(name), std::string(value)); !set)
    return set;
  return {};
}

}  // namespace hx::setup
