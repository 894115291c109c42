// data/message.h: the unit of work of the library: a routed, sectioned message.
//
// A Message carries routing texts (source and destination service, operation), source and
// destination peers, header words, an authentication key, a table of named sections and an
// optional payload. It travels inside the process as std::shared_ptr<Message> and between
// processes in the wire form written by flatten() and read by the byte constructor (which throws
// MessageSerializationFailed, its raw data being the binary form of an error log). Copies and
// parsed messages never carry a valid key. No lock: one holder writes a message at a time; the
// process-wide sequence counter is atomic and wraps.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/data/auth_key.h"
#include "platform/data/peer_id.h"
#include "platform/data/raw_data.h"
#include "platform/data/variant.h"

namespace Nelvor::Data {

class Message {
 public:
  static constexpr std::uint32_t kMarker1 = 0xBEEFC0DE;
  static constexpr std::uint32_t kMarker2 = 0xDEADC0DE;
  static constexpr std::uint32_t kMarker3 = 0xC0DEDEAD;
  static constexpr const char* kVersion = "0.0.0.1";

  Message();
  Message(const std::string& fromService, const std::string& toService,
          const std::string& operation);
  // Parses one message from its wire form; throws MessageSerializationFailed.
  Message(unsigned char* data, std::uint64_t length);
  Message(const Message& other);
  Message& operator=(const Message& other);
  virtual ~Message();

  const std::string& getVersion() const { return version_; }
  std::uint32_t getFlags() const { return flags_; }
  void setFlags(std::uint16_t flags) { flags_ = flags; }
  std::uint32_t getSeqNumber() const { return seqNumber_; }

  const std::string& getFromService() const { return fromService_; }
  const std::string& getToService() const { return toService_; }
  const std::string& getOperation() const { return operation_; }
  void setFromService(const std::string& name) { fromService_ = name; }
  void setToService(const std::string& name) { toService_ = name; }
  void setOperation(const std::string& operation) { operation_ = operation; }

  const PeerID& getFromPeerID() const { return fromPeer_; }
  const PeerID& getToPeerID() const { return toPeer_; }
  void setFromPeerID(const PeerID& peer) { fromPeer_ = peer; }
  void setToPeerID(const PeerID& peer) { toPeer_ = peer; }

  // The payload's bytes, or null without payload.
  unsigned char* getRawData() const;
  std::uint64_t getRawDataLen() const;
  const std::shared_ptr<RawData>& getRawDataHandle() const { return payload_; }
  // Shares the given payload; null removes it.
  void setRawData(const std::shared_ptr<RawData>& data);
  // An owned copy of the bytes; length 0 gives an empty payload, not a missing one.
  void setRawData(const char* bytes, std::uint64_t length);

  VariantTable& getVariantTable() { return sections_; }
  VariantRow& operator[](const std::string& section) { return sections_[section]; }

  const AuthKey& getAuthKey() const { return authKey_; }
  void setAuthKey(const AuthKey& key) { authKey_ = key; }
  std::uint32_t getCount() const { return count_; }
  void setCount(std::uint32_t count) { count_ = count; }

  std::uint64_t messageLength();
  // Writes the wire form into `out` (made when null); the cursor is back at the start afterwards.
  void flatten(std::shared_ptr<RawData>& out);

 private:
  void init();
  void copyFrom(const Message& other);
  std::uint64_t getHeaderLength() const;
  static std::uint32_t getMessageCounter();

  std::string version_;
  std::uint32_t flags_ = 0;
  std::uint32_t seqNumber_ = 0;
  std::uint32_t reserved_ = 0;
  std::string fromService_;
  std::string toService_;
  PeerID fromPeer_;
  PeerID toPeer_;
  std::string operation_;
  std::shared_ptr<RawData> payload_;
  VariantTable sections_;
  AuthKey authKey_;
  std::uint32_t count_ = 0;
};

}  // namespace Nelvor::Data
