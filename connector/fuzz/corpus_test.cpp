// Replays the kept fuzz inputs of the API client's readers.
#include <gtest/gtest.h>

#include "connector/fuzz/fuzz_inputs.h"
#include "pkg/fuzzing/replay.h"

namespace hx::connector::fuzz {
namespace {

TEST(ConnectorFuzzCorpusTest, KeptInputsReadWithoutFault) {
  hx::fuzz::ExpectKeptInputsRead(HX_FUZZ_CORPUS, {{"xml_replies", &XmlReplies},
                                                  {"property_list", &PropertyList},
                                                  {"reply_headers", &ReplyHeaders},
                                                  {"download_replies", &DownloadReplies}});
}

}  // namespace
}  // namespace hx::connector::fuzz
