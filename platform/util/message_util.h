// util/message_util.h: builders of the platform's standard messages and adders of standard
// sections, so that every sender spells services, operations, sections, fields and keys alike.
// Stateless apart from the own-peer source; every function may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/data/auth_key.h"
#include "platform/data/message.h"
#include "platform/data/peer_id.h"

namespace Nelvor::DataSync {
class DataSyncStore;
}

namespace Nelvor::Util {

class MessageUtil {
 public:
  using MessagePtr = std::shared_ptr<Data::Message>;

  static MessagePtr createNewMessage(const std::string& toService, const std::string& operation);
  static MessagePtr createNewEventMessage(const std::string& eventName);
  static MessagePtr createNewEventNotifierSubscribeMessage(const std::string& subscriber,
                                                           const std::string& eventName);
  static MessagePtr createNewEventNotifierUnSubscribeMessage(const std::string& subscriber,
                                                             const std::string& eventName);
  static MessagePtr createNewEventNotifierUnSubscribeAllMessage(const std::string& subscriber);
  static MessagePtr createNewTimerStartMessage(const std::string& service, const std::string& tag,
                                               std::uint64_t interval, int numRepeats);
  static MessagePtr createNewTimerStopMessage(const std::string& service, const std::string& tag);

  static void addHTTPRequest(MessagePtr& m, const std::string& request, const std::string& method,
                             const std::string& fullURL);
  static void addHTTPResponse(MessagePtr& m, int status, const std::string& contentType);
  static void addSyncProxy(MessagePtr& m, const std::string& token);
  static void addFileTransferRequest(MessagePtr& m, const std::string& sourcePath,
                                     const std::string& destinationPath,
                                     const Data::PeerID& targetPeer, const Data::PeerID& ownerPeer,
                                     const Data::PeerID& sourcePeer, const std::string& groupId,
                                     const std::string& pieceChecksum,
                                     const std::int64_t& pieceOffset,
                                     const std::int64_t& pieceSize,
                                     const std::string& fullChecksum,
                                     const std::string& sourceService, const std::string& token);

  // A message to another peer from the own peer identity; null (and logged) when that is not valid.
  static MessagePtr createNewNetworkMessage(const std::string& toService,
                                            const std::string& operation,
                                            const Data::PeerID& toPeer,
                                            const std::string& fromService);
  // A "GetDelta" request for the store, to another peer; null when the own peer is not valid.
  static MessagePtr createNewSyncMessage(const std::string& toService, const std::string& operation,
                                         const Data::PeerID& toPeer, const std::string& fromService,
                                         DataSync::DataSyncStore& store);
  // The "DeltaList" answer to a "GetDelta" request: the records the asker lacks as the payload.
  // Null (and logged) when the request names another store or carries an unreadable status set,
  // or when the own peer is not valid.
  static MessagePtr createDeltaRecordsMessage(MessagePtr& request, const std::string& toService,
                                              const std::string& operation,
                                              const Data::PeerID& toPeer,
                                              const std::string& fromService,
                                              DataSync::DataSyncStore& store);
  // Wraps the inner message for the outside network service "CoreNetworkService".
  static MessagePtr prepareNetworkMessage(MessagePtr& inner, Data::AuthKey::AuthRole role,
                                          const std::string& encryptionContext);

  static MessagePtr createPluginIconMessage(MessagePtr& request, const std::string& path);
  static MessagePtr createPluginUpdateMessage(MessagePtr& request, bool success);

  // The own peer identity is the logged-in profile's; the profile manager supplies it.
  using OwnPeerSource = std::function<Data::PeerID()>;
  static void setOwnPeerSource(OwnPeerSource source);
  static Data::PeerID ownPeer();
};

}  // namespace Nelvor::Util
