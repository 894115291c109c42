// Replays the kept fuzz inputs of the scanner's readers.
#include <gtest/gtest.h>

#include "pkg/fuzzing/replay.h"
#include "scanner/fuzz/fuzz_inputs.h"

namespace hx::scanner::fuzz {
namespace {

TEST(ScannerFuzzCorpusTest, KeptInputsReadWithoutFault) {
  hx::fuzz::ExpectKeptInputsRead(HX_FUZZ_CORPUS, {{"config_values", &ConfigValues},
                                                  {"plain_json_event", &PlainJsonEvent},
                                                  {"store_records", &StoreRecords},
                                                  {"warmup_document", &WarmupDocument},
                                                  {"etcd_records", &EtcdRecords}});
}

}  // namespace
}  // namespace hx::scanner::fuzz
