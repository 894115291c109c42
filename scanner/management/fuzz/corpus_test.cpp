// Replays the kept fuzz inputs of the management servers.
#include <gtest/gtest.h>

#include "pkg/fuzzing/replay.h"
#include "scanner/management/fuzz/fuzz_inputs.h"

namespace hx::scanner::management::fuzz {
namespace {

TEST(ManagementFuzzCorpusTest, KeptInputsReadWithoutFault) {
  hx::fuzz::ExpectKeptInputsRead(HX_FUZZ_CORPUS, {{"networker_management", &NetworkerRequests},
                                                  {"maestro_management", &MaestroRequests}});
}

}  // namespace
}  // namespace hx::scanner::management::fuzz
