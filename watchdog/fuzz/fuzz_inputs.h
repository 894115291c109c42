// watchdog/fuzz/fuzz_inputs.h: feeds untrusted bytes to the watchdog's reader of outside input.
// It returns normally for every input: a refused input is the defaults, never a crash, a hang or
// an unbounded allocation. Shared by the fuzz target and the unit test that replays its kept
// corpus.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Harbex::fuzz {

// The settings file hxwatchdog.ini: every key read, or the defaults from the first key that
// cannot be.
void Settings(const std::uint8_t* data, std::size_t size);

}  // namespace Harbex::fuzz
