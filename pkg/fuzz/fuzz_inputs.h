// pkg/fuzz/fuzz_inputs.h: feeds untrusted bytes to the shared readers and formatters of outside
// texts. Each returns normally for every input: a refused input is an error value, never a
// crash, a hang or an unbounded allocation; a broken round trip or property ends the process.
// Shared by the fuzz targets and the unit test that replays their kept corpus.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hx::fuzz {

// A duration text: one that reads must format and read back to the same duration.
void Duration(const std::uint8_t* data, std::size_t size);
// A path text in the Windows form and in the "/" form: cleaning is idempotent, the parts of a
// cleaned path join back to it, and the native form turns back into the Windows form.
void Paths(const std::uint8_t* data, std::size_t size);
// A text quoted for a message: quoted whole, and its UTF-8 sequences measured one by one.
void Quoting(const std::uint8_t* data, std::size_t size);

}  // namespace hx::fuzz
