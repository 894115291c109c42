// Replays the kept fuzz inputs of the NTFS helper's readers.
#include <gtest/gtest.h>

#include "ntfshelper/fuzz/fuzz_inputs.h"
#include "pkg/fuzzing/replay.h"

namespace hx::ntfs::fuzz {
namespace {

TEST(NtfsFuzzCorpusTest, KeptInputsReadWithoutFault) {
  hx::fuzz::ExpectKeptInputsRead(HX_FUZZ_CORPUS, {{"ntfs_requests", &Requests},
                                                  {"ntfs_front", &FrontRequests},
                                                  {"ntfs_settings", &Settings},
                                                  {"push_reply", &PushReply},
                                                  {"sync_documents", &SyncDocuments}});
}

}  // namespace
}  // namespace hx::ntfs::fuzz
