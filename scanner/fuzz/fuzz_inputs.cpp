#include "scanner/fuzz/fuzz_inputs.h"

#include <string>
#include <string_view>

#include "fuzz/invariant.h"
#include "scanner/config/value.h"

namespace hx::scanner::fuzz {

using hx::fuzz::Check;

void ConfigValues(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const int bits = 1 + data[0] % 64;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (auto v = config::ParseInt(text, bits)) {
    Check(bits == 64 || (*v >= -(int64_t{1} << (bits - 1)) && *v < (int64_t{1} << (bits - 1))),
          "signed value fits its width");
    auto again = config::ParseInt(std::to_string(*v), bits);
    Check(again.has_value() && *again == *v, "signed value reads back");
  }
  if (auto v = config::ParseUint(text, bits)) {
    Check(bits == 64 || *v < (uint64_t{1} << bits), "unsigned value fits its width");
    auto again = config::ParseUint(std::to_string(*v), bits);
    Check(again.has_value() && *again == *v, "unsigned value reads back");
  }
  (void)config::ParseBool(text);
}

}  // namespace hx::scanner::fuzz
