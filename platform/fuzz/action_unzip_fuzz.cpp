// libFuzzer entry for a package archive unpacked by its manifest's "unzip" action.
#include <cstddef>
#include <cstdint>

#include "platform/fuzz/fuzz_inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Nelvor::Fuzz::actionUnzip(data, size);
  return 0;
}
