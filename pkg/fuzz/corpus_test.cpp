// Replays the kept fuzz inputs of the shared readers.
#include <gtest/gtest.h>

#include "fuzz/replay.h"
#include "pkg/fuzz/fuzz_inputs.h"

namespace hx::fuzz {
namespace {

TEST(PkgFuzzCorpusTest, KeptInputsReadWithoutFault) {
  const struct {
    const char* target;
    Reader reader;
  } kTargets[] = {{"duration", &Duration}, {"paths", &Paths}, {"quoting", &Quoting}};
  for (const auto& t : kTargets) {
    SCOPED_TRACE(t.target);
    EXPECT_GT(ReplayCorpus(std::string(HX_FUZZ_CORPUS) + "/" + t.target, t.reader), 0);
  }
}

}  // namespace
}  // namespace hx::fuzz
