// Replays the kept fuzz inputs of the watchdog's reader.
#include <gtest/gtest.h>

#include "pkg/fuzzing/replay.h"
#include "watchdog/fuzz/fuzz_inputs.h"

namespace Harbex::fuzz {
namespace {

TEST(WatchdogFuzzCorpusTest, KeptInputsReadWithoutFault) {
  hx::fuzz::ExpectKeptInputsRead(HX_FUZZ_CORPUS, {{"watchdog_settings", &Settings}});
}

}  // namespace
}  // namespace Harbex::fuzz
