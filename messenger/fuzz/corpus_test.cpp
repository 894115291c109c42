// Replays the kept fuzz inputs of the messenger's readers.
#include <gtest/gtest.h>

#include "pkg/fuzzing/replay.h"
#include "messenger/fuzz/fuzz_inputs.h"

namespace hx::messenger::fuzz {
namespace {

TEST(MessengerFuzzCorpusTest, KeptInputsReadWithoutFault) {
  hx::fuzz::ExpectKeptInputsRead(HX_FUZZ_CORPUS, {{"lenient_texts", &LenientTexts},
                                                  {"event_api", &HttpRequests},
                                                  {"token_paths", &TokenPaths},
                                                  {"grpc_calls", &GrpcCalls},
                                                  {"network_records", &NetworkRecords}});
}

}  // namespace
}  // namespace hx::messenger::fuzz
