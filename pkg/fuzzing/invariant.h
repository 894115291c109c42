// pkg/fuzzing/invariant.h: how a fuzzed reader reports a broken round trip or property.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace hx::fuzz {

// A property of a reader broke: the process ends, so that the fuzzer keeps the input as a
// finding and the corpus replay fails on it.
[[noreturn]] inline void Broken(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

inline void Check(bool holds, const char* what) {
  if (!holds) Broken(what);
}

}  // namespace hx::fuzz
