// os/fuzz/fuzz_inputs.h: feeds untrusted bytes to the OS layer's readers of outside texts. Each
// returns normally for every input: a refused input is an error value, never a crash, a hang or
// an unbounded allocation; a broken round trip ends the process. Shared by the fuzz targets and
// the unit test that replays their kept corpus.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hx::os::fuzz {

// A Windows command line, split into arguments; each argument, written back by every quoting
// form, must read back as itself.
void CommandLine(const std::uint8_t* data, std::size_t size);
// The state folder's registry file: a tree that reads must write and read back to the same
// text, and the records of each service under it must read or fail with an error.
void RegistryFile(const std::uint8_t* data, std::size_t size);
// A service's run record in the state folder: a record that reads must write and read back to
// the same run.
void ServiceRunRecord(const std::uint8_t* data, std::size_t size);

}  // namespace hx::os::fuzz
