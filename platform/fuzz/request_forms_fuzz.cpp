// libFuzzer entry for a local request's form, read from its query or body.
#include <cstddef>
#include <cstdint>

#include "platform/fuzz/fuzz_inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Nelvor::Fuzz::requestForms(data, size);
  return 0;
}
