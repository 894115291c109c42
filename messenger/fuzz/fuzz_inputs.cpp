#include "messenger/fuzz/fuzz_inputs.h"

#include <string>

#include "fuzz/invariant.h"
#include "messenger/pkg/util/util.h"

namespace hx::messenger::fuzz {

void LenientTexts(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const long long v = util::ParseIntLenient(text);
  hx::fuzz::Check(util::ParseIntLenient(std::to_string(v)) == v, "lenient integer reads back");
  (void)util::ParseBoolLenient(text);
}

}  // namespace hx::messenger::fuzz
