// Replays the kept fuzz inputs of the shared readers.
#include <gtest/gtest.h>

#include "pkg/fuzzing/replay.h"
#include "pkg/fuzz/fuzz_inputs.h"

namespace hx::fuzz {
namespace {

TEST(PkgFuzzCorpusTest, KeptInputsReadWithoutFault) {
  hx::fuzz::ExpectKeptInputsRead(
      HX_FUZZ_CORPUS, {{"duration", &Duration}, {"paths", &Paths}, {"quoting", &Quoting}});
}

}  // namespace
}  // namespace hx::fuzz
