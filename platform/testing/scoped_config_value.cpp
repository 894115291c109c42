#include "platform/testing/scoped_config_value.h"

#include <mutex>

#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"

namespace hx::testing {

namespace {

// The settings' config.xml row with one value replaced.
class ConfigWithValue : public Nelvor::Misc::Config {
 public:
  ConfigWithValue(const Nelvor::Misc::Config& base, const std::string& name,
                  const std::string& value)
      : Config(base) {
    std::unique_lock lock(mutex_);
    row_[name] = Nelvor::Data::VariantField(value);
  }
};

}  // namespace

ScopedConfigValue::ScopedConfigValue(const std::string& name, const std::string& value)
    : saved_(Nelvor::Settings()->getConfig()) {
  Nelvor::Settings()->getConfig() = std::make_shared<ConfigWithValue>(*saved_, name, value);
}

ScopedConfigValue::~ScopedConfigValue() { Nelvor::Settings()->getConfig() = saved_; }

}  // namespace hx::testing
