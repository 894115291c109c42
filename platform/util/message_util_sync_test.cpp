// The data-sync request and answer builders.
#include <Poco/UUIDGenerator.h>
#include <gtest/gtest.h>

#include "platform/datasync/data_sync_store.h"
#include "platform/util/message_util.h"

namespace Nelvor::Util {
namespace {

using Data::PeerID;

// Its payload is the single byte 0x5A, so a test can recognise a record's bytes after they have
// passed through the answer.
class BytesRecord : public DataSync::DataSyncRecord {
 public:
  using DataSyncRecord::DataSyncRecord;
  std::shared_ptr<Data::RawData> toRawData() override {
    auto raw = std::make_shared<Data::RawData>(std::uint64_t{1});
    raw->getRawData()[0] = 0x5A;
    return raw;
  }
};

class SyncBuildersTest : public ::testing::Test {
 protected:
  // The network builders return null without a valid own peer, so each test needs a source.
  void SetUp() override { MessageUtil::setOwnPeerSource([] { return PeerID("me@10.0.0.9"); }); }
  // The source is shared by the whole process; clearing it keeps this identity out of later tests.
  void TearDown() override { MessageUtil::setOwnPeerSource(nullptr); }
};

TEST_F(SyncBuildersTest, DeltaAnswerCarriesTheMissingRecords) {
  DataSync::DataSyncStore mine("groups", "", "me");
  // Twelve records give the two-digit keys "10" and "11", without which text order and number
  // order would look the same.
  for (int i = 0; i < 12; ++i) {
    DataSync::DataSyncRecordPtr record = std::make_shared<BytesRecord>(Poco::UUIDGenerator::defaultGenerator().createRandom());
    ASSERT_TRUE(mine.addNewRecord(record));
  }
  // This store holds no records, so all twelve of the other store's are missing from it.
  DataSync::DataSyncStore theirs("groups", "", "them");
  auto request = MessageUtil::createNewSyncMessage("sync", "GETDELTA", PeerID("them@10.0.0.1"), "sync", theirs);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ((*request)["DataSync"]["Operation"].getString(), "GetDelta");
  EXPECT_EQ((*request)["DataSync"]["LocalPeer"].getString(), "them");

  auto answer = MessageUtil::createDeltaRecordsMessage(request, "sync", "DELTA", PeerID("them@10.0.0.1"), "sync", mine);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ((*answer)["DataSync"]["Operation"].getString(), "DeltaList");
  EXPECT_EQ((*answer)["DataSync"]["RemotePeer"].getString(), "me");
  EXPECT_EQ((*answer)["DataSync"]["LocalPeer"].getString(), "them");
  auto payload = std::make_shared<Data::RawData>(answer->getRawData(), answer->getRawDataLen(), true);
  Data::VariantRow row;
  ASSERT_TRUE(row.read(payload));
  std::vector<std::string> names;
  for (const std::string* n = row.getFirstIndex(); n; n = row.getNextIndex()) names.push_back(*n);
  // Text order puts "10" and "11" right after "1"; the key "10" still means the eleventh record
  // added.
  EXPECT_EQ(names, (std::vector<std::string>{"0", "1", "10", "11", "2", "3", "4", "5", "6", "7", "8", "9"}));
  EXPECT_EQ(row["10"].getRawData()->getRawData()[0], 0x5A);
}

// A peer that names another store gets no answer (this used to fail an assertion in the process).
TEST_F(SyncBuildersTest, RequestForAnotherStoreIsRefused) {
  DataSync::DataSyncStore mine("groups", "", "me");
  DataSync::DataSyncStore other("favourites", "", "them");
  // The names differ, "favourites" against "groups". The own peer is valid here, so a null answer
  // does not come from the identity check.
  auto request = MessageUtil::createNewSyncMessage("sync", "GETDELTA", PeerID("them@10.0.0.1"), "sync", other);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(MessageUtil::createDeltaRecordsMessage(request, "sync", "DELTA", PeerID("them@10.0.0.1"), "sync", mine),
            nullptr);
  // This request has no StoreName; it reads as empty text, differs from "groups" and takes the
  // same refusal.
  auto bare = MessageUtil::createNewMessage("sync", "GETDELTA");
  EXPECT_EQ(MessageUtil::createDeltaRecordsMessage(bare, "sync", "DELTA", PeerID("them@10.0.0.1"), "sync", mine),
            nullptr);
}

}  // namespace
}  // namespace Nelvor::Util
