// Replays the kept fuzz inputs of the setup tools' readers.
#include <gtest/gtest.h>

#include "pkg/fuzzing/replay.h"
#include "setup/fuzz/fuzz_inputs.h"

namespace hx::setup::fuzz {
namespace {

TEST(SetupFuzzCorpusTest, KeptInputsReadWithoutFault) {
  hx::fuzz::ExpectKeptInputsRead(HX_FUZZ_CORPUS, {{"setup_flags", &CommandLineFlags},
                                                  {"setup_config_scan", &ConfigScan},
                                                  {"setup_config", &ConfigFile}});
}

}  // namespace
}  // namespace hx::setup::fuzz
