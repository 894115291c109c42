// The libFuzzer entry of one target, built once per target: HX_FUZZ_HEADER declares the reader
// and HX_FUZZ_READER names it.
#include <cstddef>
#include <cstdint>

#include HX_FUZZ_HEADER

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  HX_FUZZ_READER(data, size);
  return 0;
}
