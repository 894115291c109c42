// Replays the kept fuzz inputs of the orchestrator's readers.
#include <gtest/gtest.h>

#include "pkg/fuzzing/replay.h"
#include "orchestrator/fuzz/fuzz_inputs.h"

namespace hx::orchestrator::fuzz {
namespace {

TEST(OrchestratorFuzzCorpusTest, KeptInputsReadWithoutFault) {
  hx::fuzz::ExpectKeptInputsRead(HX_FUZZ_CORPUS, {{"worker_replies", &WorkerReplies},
                                                  {"amqp_message", &AmqpMessage},
                                                  {"orchestrator_config", &ConfigFile},
                                                  {"management_api", &ManagementRequests},
                                                  {"broker_replies", &BrokerReplies},
                                                  {"scheduler_record", &ScheduledMessageRecord}});
}

}  // namespace
}  // namespace hx::orchestrator::fuzz
