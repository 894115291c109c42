// pkg/fuzzing/splits.h: where a fuzzed stream is cut into the pieces its reader gets, drawn from
// the input itself so that a kept input is cut the same way each time it is replayed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace hx::fuzz {

class Splits {
 public:
  explicit Splits(std::string_view data) {
    for (unsigned char c : data) state_ = (state_ ^ c) * 1099511628211ull;
  }
  // The size of the next piece: 1 to 64 bytes.
  std::size_t Next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return 1 + (state_ >> 33) % 64;
  }

 private:
  std::uint64_t state_ = 14695981039346656037ull;
};

}  // namespace hx::fuzz
