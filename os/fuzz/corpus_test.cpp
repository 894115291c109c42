// Replays the kept fuzz inputs of the OS layer's readers.
#include <gtest/gtest.h>

#include "pkg/fuzzing/replay.h"
#include "os/fuzz/fuzz_inputs.h"

namespace hx::os::fuzz {
namespace {

TEST(OsFuzzCorpusTest, KeptInputsReadWithoutFault) {
  hx::fuzz::ExpectKeptInputsRead(
      HX_FUZZ_CORPUS, {{"command_line", &CommandLine},
                       {"registry_file", &RegistryFile},
                       {"service_run", &ServiceRunRecord}});
}

}  // namespace
}  // namespace hx::os::fuzz
