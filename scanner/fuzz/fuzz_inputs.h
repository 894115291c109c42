// scanner/fuzz/fuzz_inputs.h: feeds untrusted bytes to the scanner's readers of outside texts.
// Each returns normally for every input: a refused input is an error value, never a crash, a
// hang or an unbounded allocation; a broken round trip ends the process. Shared by the fuzz
// targets and the unit test that replays their kept corpus.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hx::scanner::fuzz {

// An integer or boolean text of an environment value; the first byte picks the width in bits.
// A number that reads must fit that width and read back from its decimal form.
void ConfigValues(const std::uint8_t* data, std::size_t size);

}  // namespace hx::scanner::fuzz
