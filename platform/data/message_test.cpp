/*
 * Pins the wire form of messages byte by byte and the rules for copying, counting and failing.
 * flat() turns a message into bytes and parseError() turns bytes into the failure text, so the
 * parse failures are made by flattening a good message, changing a few bytes and comparing the
 * text. Offsets and sizes rest on the 83-byte form of a message with empty texts, no sections and
 * no payload.
 */
#include "platform/data/message.h"

#include <gtest/gtest.h>

#include "platform/data/exceptions.h"
#include "platform/util/error_log.h"

namespace Nelvor::Data {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes flat(Message& m) {
  std::shared_ptr<RawData> out;
  m.flatten(out);
  return Bytes(out->getRawData(), out->getRawData() + out->getTotalBytes());
}

// Lowest byte first: 0xBEEFC0DE becomes DE C0 EF BE.
void appendU32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

std::string parseError(Bytes bytes) {
  try {
    // data() of an empty vector may or may not be null, so null is passed outright to reach the
    // empty-buffer case.
    Message m(bytes.empty() ? nullptr : bytes.data(), bytes.size());
  } catch (const MessageSerializationFailed& e) {
    return e.message();
  }
  return "parsed";
}

TEST(MessageTest, DefaultMessageAndGoldenWireForm) {
  Message m;
  EXPECT_EQ(m.getVersion(), "0.0.0.1");
  EXPECT_EQ(m.getRawData(), nullptr);
  EXPECT_EQ(m.getRawDataLen(), 0u);
  EXPECT_FALSE(m.getAuthKey().isValid());
  EXPECT_FALSE(m.getFromPeerID().isValid());
  // 71 bytes of header, 4 for the empty section table and 8 for the two later markers.
  EXPECT_EQ(m.messageLength(), 83u);

  Bytes expected;
  appendU32(expected, 0xBEEFC0DE);
  // Text counts include the closing zero byte: 7 characters and the zero make 8.
  appendU32(expected, 8);
  for (char c : std::string("0.0.0.1")) expected.push_back(static_cast<unsigned char>(c));
  expected.push_back(0);
  appendU32(expected, 0);
  appendU32(expected, m.getSeqNumber());
  appendU32(expected, 0);
  // Empty service names still take five bytes, a count of 1 and the zero. The peers after them
  // hold @, so their count is 2.
  for (int i = 0; i < 2; ++i) expected.insert(expected.end(), {1, 0, 0, 0, 0});
  for (int i = 0; i < 2; ++i) expected.insert(expected.end(), {2, 0, 0, 0, '@', 0});
  expected.insert(expected.end(), {1, 0, 0, 0, 0});
  expected.insert(expected.end(), {0, 0, 0, 0, 0, 0, 0, 0});  // L
  // The empty table is a single zero word, so its length is 4; the word itself follows the second
  // marker.
  expected.insert(expected.end(), {4, 0, 0, 0, 0, 0, 0, 0});  // T
  appendU32(expected, 0xDEADC0DE);
  appendU32(expected, 0);
  appendU32(expected, 0xC0DEDEAD);
  Bytes bytes = flat(m);
  EXPECT_EQ(bytes, expected);

  Message back(bytes.data(), bytes.size());
  EXPECT_EQ(back.getSeqNumber(), m.getSeqNumber());
  EXPECT_EQ(back.getFromPeerID().toString(), "@");
}

TEST(MessageTest, RoundTripKeepsEverythingButTheKey) {
  Message m("from", "to", "op");
  m.setFlags(0xFFFF);
  m.setFromPeerID(PeerID("Bob@HOST:1"));
  m.setToPeerID(PeerID("carol@host2"));
  m["S"]["f"] = VariantField(42);
  m.setRawData("xyz", 3);
  m.setAuthKey(AuthKey::internal());
  m.setCount(7);
  Bytes bytes = flat(m);
  // peers in capitals on the wire arrive lower-cased
  Message back(bytes.data(), bytes.size());
  EXPECT_EQ(back.getFromService(), "from");
  EXPECT_EQ(back.getToService(), "to");
  EXPECT_EQ(back.getOperation(), "op");
  EXPECT_EQ(back.getFlags(), 0xFFFFu);
  EXPECT_EQ(back.getFromPeerID().toString(), "bob@host:1");
  EXPECT_EQ(back["S"]["f"].getInt(), 42);
  ASSERT_EQ(back.getRawDataLen(), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back.getRawData()), 3), "xyz");
  EXPECT_FALSE(back.getAuthKey().isValid());
  EXPECT_EQ(back.getCount(), 0u);

  Message empty;
  // An empty payload and a missing one both travel as length 0, so the difference does not
  // survive: the parsed message has none.
  empty.setRawData("", 0);
  EXPECT_NE(empty.getRawData(), nullptr);
  Bytes emptyBytes = flat(empty);
  Message emptyBack(emptyBytes.data(), emptyBytes.size());
  EXPECT_EQ(emptyBack.getRawData(), nullptr);
}

TEST(MessageTest, CopiesAndCounter) {
  Message a;
  Message b;
  EXPECT_EQ(b.getSeqNumber(), a.getSeqNumber() + 1);
  a.setAuthKey(AuthKey::internal());
  a.setCount(3);
  Message copy(a);
  EXPECT_EQ(copy.getSeqNumber(), a.getSeqNumber());
  EXPECT_FALSE(copy.getAuthKey().isValid());
  EXPECT_EQ(copy.getCount(), 0u);
  EXPECT_NE(copy.getRawData(), nullptr);  // a copy without payload has an empty one
  Message next;
  // The copy above used up one number although it carries that of a, so next is two past b.
  EXPECT_EQ(next.getSeqNumber(), b.getSeqNumber() + 2);
  Message target;
  // Assignment takes over the count but leaves the target its own key, so the UI source must still
  // be there afterwards.
  target.setAuthKey(AuthKey(AuthKey::AUTH_SOURCE_UI, AuthKey::AUTH_ROLE_OWNER, AuthKey::AUTH_LOCATION_LOCAL, ""));
  target = a;
  EXPECT_EQ(target.getCount(), 3u);
  EXPECT_EQ(target.getAuthKey().authSource(), AuthKey::AUTH_SOURCE_UI);
}

TEST(MessageTest, FlattenIntoWrongBuffers) {
  Message m;
  auto big = std::make_shared<RawData>(m.messageLength() + 1);
  auto small = std::make_shared<RawData>(m.messageLength() - 1);
  EXPECT_THROW(m.flatten(big), MessageSerializationFailed);
  EXPECT_THROW(m.flatten(small), MessageSerializationFailed);
  auto shifted = std::make_shared<RawData>(m.messageLength());
  // The write moves the cursor while the total size stays right. Everything then sits a little
  // later and only the last marker no longer fits.
  shifted->writeData(1);
  try {
    m.flatten(shifted);
    FAIL();
  } catch (const MessageSerializationFailed& e) {
    EXPECT_EQ(e.message(), "BOOTMESSAGE SERIALIZE: EYECATCHER3");
  }
}

TEST(MessageTest, ParseFailuresCarryTheirTextsAndAnErrorLog) {
  Message m;
  m["S"]["f"] = VariantField(1);
  Bytes good = flat(m);
  EXPECT_EQ(parseError({}), "Empty Buffer");
  EXPECT_EQ(parseError(Bytes(good.begin(), good.begin() + 70)), "Insufficient Buffer Size");
  Bytes extra = good;
  extra.push_back(0);
  EXPECT_EQ(parseError(extra), "Data Buffer Not Fully Deserialized");
  Bytes marker = good;
  marker[0] ^= 1;
  EXPECT_EQ(parseError(marker), "Corrupt Message Data");
  Bytes version = good;
  // Bytes 0 to 3 are the marker and 4 to 7 the count, so index 10 is the third character and the
  // text becomes 0.2.0.1.
  version[10] = '2';
  EXPECT_EQ(parseError(version), "Incorrect Message Version");
  Bytes truncated(good.begin(), good.end() - 1);
  EXPECT_EQ(parseError(truncated), "BOOTMESSAGE: EYECATCHER3");
  // A payload length beyond the input never allocates.
  Bytes hugePayload = good;
  // The two 8-byte lengths end the 71-byte header, which puts the payload length at 55. The
  // section table comes later and does not shift it.
  std::size_t lOffset = 71 - 16;
  for (int i = 0; i < 8; ++i) hugePayload[lOffset + i] = 0xFF;
  EXPECT_EQ(parseError(hugePayload), "BOOTMESSAGE: RAWDATA");

  try {
    Message parsed(marker.data(), marker.size());
    FAIL();
  } catch (const MessageSerializationFailed& e) {
    ASSERT_NE(e.rawData(), nullptr);
    Util::ErrorLog log(e.rawData()->getRawData(), e.rawData()->getTotalBytes());
    EXPECT_EQ(log.getTitle(), "Message Deserialization Failed");
    EXPECT_EQ(log.getDetail(), "Corrupt Message Data");
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records().front()->source, "Message");
    EXPECT_EQ(log.records().front()->data->getTotalBytes(), marker.size());
  }
}

TEST(MessageTest, VersionTextOfCountZeroKeepsTheDefault) {
  Message m;
  Bytes good = flat(m);
  // The marker is kept, a zero count replaces the 12 bytes of version text, and the rest follows
  // from byte 16, which leaves 75 of 83 bytes. Reading a zero count leaves the string as init()
  // set it.
  Bytes zero(good.begin(), good.begin() + 4);
  appendU32(zero, 0);
  zero.insert(zero.end(), good.begin() + 16, good.end());
  // 8 bytes shorter than a real message: still above the 71-byte floor
  Message back(zero.data(), zero.size());
  EXPECT_EQ(back.getVersion(), "0.0.0.1");
}

}  // namespace
}  // namespace Nelvor::Data
