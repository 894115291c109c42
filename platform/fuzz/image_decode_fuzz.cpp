// libFuzzer entry for a PNG or camera raw picture decoded in full.
#include <cstddef>
#include <cstdint>

#include "platform/fuzz/fuzz_inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Nelvor::Fuzz::imageDecode(data, size);
  return 0;
}
