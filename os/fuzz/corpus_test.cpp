// Replays the kept fuzz inputs of the OS layer's readers.
#include <gtest/gtest.h>

#include "fuzz/replay.h"
#include "os/fuzz/fuzz_inputs.h"

namespace hx::os::fuzz {
namespace {

TEST(OsFuzzCorpusTest, KeptInputsReadWithoutFault) {
  const struct {
    const char* target;
    hx::fuzz::Reader reader;
  } kTargets[] = {{"command_line", &CommandLine}, {"registry_file", &RegistryFile}};
  for (const auto& t : kTargets) {
    SCOPED_TRACE(t.target);
    EXPECT_GT(hx::fuzz::ReplayCorpus(std::string(HX_FUZZ_CORPUS) + "/" + t.target, t.reader), 0);
  }
}

}  // namespace
}  // namespace hx::os::fuzz
