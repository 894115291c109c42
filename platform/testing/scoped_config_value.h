// testing/scoped_config_value.h: one setting of config.xml replaced for the length of a test.
#pragma once

#include <memory>
#include <string>

namespace Nelvor::Misc {
class Config;
}

namespace hx::testing {

// Gives the setting `name` of config.xml the text `value` until destruction: the settings'
// config.xml row is replaced by a copy holding that value, and put back afterwards.
class ScopedConfigValue {
 public:
  ScopedConfigValue(const std::string& name, const std::string& value);
  ~ScopedConfigValue();
  ScopedConfigValue(const ScopedConfigValue&) = delete;
  ScopedConfigValue& operator=(const ScopedConfigValue&) = delete;

 private:
  std::shared_ptr<Nelvor::Misc::Config> saved_;
};

}  // namespace hx::testing
