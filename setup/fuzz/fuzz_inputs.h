// setup/fuzz/fuzz_inputs.h: feeds untrusted bytes to the setup tools' readers of outside input.
// Each returns normally for every input: a refused input is an error value, never a crash, a
// hang or an unbounded allocation; a broken property ends the process. Shared by the fuzz
// targets and the unit test that replays their kept corpus.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hx::setup::fuzz {

// The arguments of the text front end (separated by NUL bytes) read by its option parser: an
// error names its problem, and the arguments left are the tail of those given.
void CommandLineFlags(const std::uint8_t* data, std::size_t size);
// The arguments of the command-line front end (separated by NUL bytes) scanned for the
// configuration path before its command tree exists: the path found is one of those given.
void ConfigScan(const std::uint8_t* data, std::size_t size);
// A setup configuration file: the keys the tools read, and the keys the file itself holds.
void ConfigFile(const std::uint8_t* data, std::size_t size);

}  // namespace hx::setup::fuzz
