// pkg/fuzzing/replay.h: replays a fuzz target's kept corpus (seeds and past findings) in the unit
// tests, so that every kept input also runs in the normal build.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <vector>

namespace hx::fuzz {

using Reader = void (*)(const std::uint8_t* data, std::size_t size);

// Feeds every file of `dir` to `reader` once; the number of files fed. A reader that breaks on
// an input names the file in the test's failure.
inline int ReplayCorpus(const std::filesystem::path& dir, Reader reader) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().string());
    reader(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++count;
  }
  return count;
}

struct Target {
  const char* name;
  Reader reader;
};

// Replays the corpus of each target, kept in <root>/<name>; each must hold at least one input.
inline void ExpectKeptInputsRead(const std::filesystem::path& root,
                                 std::initializer_list<Target> targets) {
  for (const Target& t : targets) {
    SCOPED_TRACE(t.name);
    EXPECT_GT(ReplayCorpus(root / t.name, t.reader), 0) << root / t.name;
  }
}

}  // namespace hx::fuzz
