/*
 * Builds, copies and serializes messages. Each constructor starts from init(), which sets defaults
 * and draws a sequence number; the copying and parsing ones then overwrite that number. flatten()
 * and the byte constructor mirror each other field by field, so a change of order or width in one
 * has to be made in the other and in getHeaderLength() as well. Marker words stand before the
 * header, after the payload and after the section table, and both directions insist on using up
 * the buffer exactly.
 */
#include "platform/data/message.h"

#include <atomic>
#include <cstring>

#include "platform/data/exceptions.h"
#include "platform/util/error_log.h"

namespace Nelvor::Data {

namespace {
// Wraps at 2^32 instead of overflowing.
std::atomic<std::uint32_t> messageCounter{0};

// The input goes into an error log as a record, and the log's binary form travels with the
// exception, so a catcher can still see the rejected bytes. A null input is recorded with length
// 0.
[[noreturn]] void readFailure(const std::string& description, const std::string& text,
                              const unsigned char* input, std::uint64_t length) {
  Util::ErrorLog log("Message Deserialization Failed", description);
  log.addErrorRecord("Message", "Message", input, input ? length : 0, 0);
  std::shared_ptr<RawData> bytes;
  log.toRawData(bytes);
  throw MessageSerializationFailed(text, bytes);
}
}  // namespace

// fetch_add gives the old value, so the first message gets 1, and after 4294967295 comes 0.
// Relaxed order is enough because the number orders no other memory access.
std::uint32_t Message::getMessageCounter() {
  return messageCounter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Leaves sections_ and authKey_ alone. On assignment copyFrom() then replaces the sections, while
// the target keeps the key it had.
void Message::init() {
  version_ = kVersion;
  flags_ = 0;
  seqNumber_ = getMessageCounter();
  reserved_ = 0;
  fromService_.clear();
  toService_.clear();
  fromPeer_ = PeerID();
  toPeer_ = PeerID();
  operation_.clear();
  payload_.reset();
  count_ = 0;
}

Message::Message() { init(); }

Message::Message(const std::string& fromService, const std::string& toService,
                 const std::string& operation) {
  init();
  fromService_ = fromService;
  toService_ = toService;
  operation_ = operation;
}

// init() draws a sequence number that copyFrom() replaces at once, so each copy leaves a gap in
// the numbering. count_ stays 0 here, unlike in assignment.
Message::Message(const Message& other) {
  init();
  copyFrom(other);
}

Message& Message::operator=(const Message& other) {
  // Without this test init() would clear the very fields that copyFrom() is about to read.
  if (this == &other) return *this;
  init();
  copyFrom(other);
  count_ = other.count_;
  return *this;
}

Message::~Message() = default;

void Message::copyFrom(const Message& other) {
  version_ = other.version_;
  flags_ = other.flags_;
  seqNumber_ = other.seqNumber_;
  reserved_ = other.reserved_;
  fromService_ = other.fromService_;
  toService_ = other.toService_;
  fromPeer_ = other.fromPeer_;
  toPeer_ = other.toPeer_;
  operation_ = other.operation_;
  sections_ = other.sections_;
  if (other.payload_) {
    payload_ = std::make_shared<RawData>(other.payload_->getRawData(), other.payload_->getTotalBytes(), true);
  } else {
    payload_ = std::make_shared<RawData>(std::uint64_t{0});
  }
}

unsigned char* Message::getRawData() const { return payload_ ? payload_->getRawData() : nullptr; }
std::uint64_t Message::getRawDataLen() const { return payload_ ? payload_->getTotalBytes() : 0; }
void Message::setRawData(const std::shared_ptr<RawData>& data) { payload_ = data; }
void Message::setRawData(const char* bytes, std::uint64_t length) {
  payload_ = std::make_shared<RawData>(reinterpret_cast<const unsigned char*>(bytes), length, true);
}

std::uint64_t Message::getHeaderLength() const {
  return 62 + version_.size() + fromService_.size() + toService_.size() +
         fromPeer_.toString().size() + toPeer_.toString().size() + operation_.size();
}

std::uint64_t Message::messageLength() {
  // The 8 covers the second and third marker; the first is already in the header length.
  return getHeaderLength() + getRawDataLen() + sections_.getSize() + 8;
}

void Message::flatten(std::shared_ptr<RawData>& out) {
  std::uint64_t length = messageLength();
  if (!out) out = std::make_shared<RawData>(length);
  // The whole size is compared, not the space left, so a buffer whose cursor has moved passes here
  // and fails at a later write.
  if (out->getTotalBytes() != length) throw MessageSerializationFailed("Invalid Buffer");
  auto check = [](bool ok, const char* field) {
    if (!ok) throw MessageSerializationFailed(std::string("BOOTMESSAGE SERIALIZE: ") + field);
  };
  RawData& o = *out;
  check(o.writeData(static_cast<unsigned int>(kMarker1)), "EYECATCHER1");
  check(o.writeData(version_), "VERSION");
  check(o.writeData(static_cast<unsigned int>(flags_)), "FLAGS");
  check(o.writeData(static_cast<unsigned int>(seqNumber_)), "SEQNUM");
  check(o.writeData(static_cast<unsigned int>(reserved_)), "RESERVED");
  check(o.writeData(fromService_), "FROMSERVICE");
  check(o.writeData(toService_), "TOSERVICE");
  check(o.writeData(fromPeer_), "FROMPEERID");
  check(o.writeData(toPeer_), "TOPEERID");
  check(o.writeData(operation_), "OPERATION");
  check(o.writeData(static_cast<std::uint64_t>(getRawDataLen())), "RAWDATALEN");
  check(o.writeData(static_cast<std::uint64_t>(sections_.getSize())), "FNMAPLEN");
  if (payload_ && payload_->getTotalBytes() > 0) {
    check(o.writeData(static_cast<const unsigned char*>(payload_->getRawData()), payload_->getTotalBytes()),
          "RAWDATA");
  }
  check(o.writeData(static_cast<unsigned int>(kMarker2)), "EYECATCHER2");
  check(sections_.write(out), "FUNCTIONMAP");
  check(o.writeData(static_cast<unsigned int>(kMarker3)), "EYECATCHER3");
  if (o.getRemainingBytes() != 0) {
    throw MessageSerializationFailed("BOOTMESSAGE: Data Buffer Not Fully Serialized");
  }
  o.reset();
}

Message::Message(unsigned char* data, std::uint64_t length) {
  init();
  const char* kRead = "Failed to Read Data";
  if (data == nullptr) readFailure("Empty Buffer Exception", "Empty Buffer", nullptr, 0);
  // Right after init() the header length is that of a message with empty texts, 71 bytes, which
  // makes it the lower limit for the input. Longer texts that run past the end are caught by the
  // reads below.
  if (length < getHeaderLength()) {
    readFailure("Insufficient Buffer Size", "Insufficient Buffer Size", data, length);
  }
  auto in = std::make_shared<RawData>(data, length, false);
  auto need = [&](bool ok, const char* text) {
    if (!ok) readFailure(kRead, text, data, length);
  };
  unsigned int word = 0;
  need(in->readData(word), "BOOTMESSAGE: EYECATCHER");
  if (word != kMarker1) readFailure("Corrupt Message Data", "Corrupt Message Data", data, length);
  need(in->readData(version_), "BOOTMESSAGE: VERSION");
  if (version_ != kVersion) {
    readFailure("Incorrect Message Version", "Incorrect Message Version", data, length);
  }
  need(in->readData(word), "BOOTMESSAGE: FLAGS");
  flags_ = word;
  need(in->readData(word), "BOOTMESSAGE: SEQNUM");
  seqNumber_ = word;
  need(in->readData(word), "BOOTMESSAGE: RESERVED");
  reserved_ = word;
  need(in->readData(fromService_), "BOOTMESSAGE: FROMSERVICE");
  need(in->readData(toService_), "BOOTMESSAGE: TOSERVICE");
  need(in->readData(fromPeer_), "BOOTMESSAGE: FROMPEERID");
  need(in->readData(toPeer_), "BOOTMESSAGE: TOPEERID");
  need(in->readData(operation_), "BOOTMESSAGE: OPERATION");
  std::uint64_t payloadLength = 0;
  std::uint64_t sectionsLength = 0;
  need(in->readData(payloadLength), "BOOTMESSAGE: RAWDATALENGTH");
  need(in->readData(sectionsLength), "BOOTMESSAGE: FNMAPDATALENGTH");
  if (payloadLength > 0) {
    // The length comes from the input, so it is held against the bytes left before memory is
    // reserved; a value such as 2^64 - 1 fails here.
    need(payloadLength <= in->getRemainingBytes(), "BOOTMESSAGE: RAWDATA");
    auto payload = std::make_shared<RawData>(payloadLength);
    need(in->readData(payload->getRawData(), payloadLength), "BOOTMESSAGE: RAWDATA");
    payload_ = payload;
  }
  need(in->readData(word), "BOOTMESSAGE: EYECATCHER2");
  if (word != kMarker2) {
    readFailure("Corrupt Message Data", "Corrupt Message Data for EYECATCHER2", data, length);
  }
  need(sections_.read(in), "BOOTMESSAGE: EYECATCHER3");
  need(in->readData(word), "BOOTMESSAGE: EYECATCHER3");
  if (word != kMarker3) {
    readFailure("Corrupt Message Data", "Corrupt Message Data for EYECATCHER3", data, length);
  }
  if (in->getRemainingBytes() != 0) {
    readFailure("Data Buffer Not Fully Deserialized", "Data Buffer Not Fully Deserialized", data,
                length);
  }
}

}  // namespace Nelvor::Data
