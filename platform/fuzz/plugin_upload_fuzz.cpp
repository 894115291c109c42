// libFuzzer entry for an uploaded plug-in installation (multipart body and zip archives).
#include <cstddef>
#include <cstdint>

#include "platform/fuzz/fuzz_inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Nelvor::Fuzz::pluginUpload(data, size);
  return 0;
}
