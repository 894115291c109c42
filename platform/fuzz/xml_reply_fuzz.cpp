// libFuzzer entry for the XML replies of the account and update services.
#include <cstddef>
#include <cstdint>

#include "platform/fuzz/fuzz_inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Nelvor::Fuzz::xmlReply(data, size);
  return 0;
}
