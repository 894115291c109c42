#include "platform/util/message_util.h"

#include <Poco/Logger.h>

#include <mutex>

#include "platform/util/http.h"

namespace Nelvor::Util {

using Data::AuthKey;
using Data::Message;
using Data::PeerID;
using Data::VariantField;

namespace {
std::mutex ownPeerMutex;
MessageUtil::OwnPeerSource ownPeerSource;

MessageUtil::MessagePtr internalMessage(const std::string& toService, const std::string& operation) {
  auto m = MessageUtil::createNewMessage(toService, operation);
  m->setAuthKey(AuthKey::internal());
  return m;
}

std::string tokenOf(MessageUtil::MessagePtr& request) {
  VariantField& token = (*request)["SyncProxyService"]["Token"];
  return token.isEmpty() ? std::string() : token.getString();
}
}  // namespace

void MessageUtil::setOwnPeerSource(OwnPeerSource source) {
  std::lock_guard lock(ownPeerMutex);
  ownPeerSource = std::move(source);
}

PeerID MessageUtil::ownPeer() {
  std::lock_guard lock(ownPeerMutex);
  return ownPeerSource ? ownPeerSource() : PeerID();
}

MessageUtil::MessagePtr MessageUtil::createNewMessage(const std::string& toService,
                                                      const std::string& operation) {
  auto m = std::make_shared<Message>();
  m->setToService(toService);
  m->setOperation(operation);
  return m;
}

MessageUtil::MessagePtr MessageUtil::createNewEventMessage(const std::string& eventName) {
  auto m = internalMessage("EventNotifierService", "SIGNALEVENT");
  (*m)["EventNotifierService"]["EventName"] = VariantField(eventName);
  return m;
}

MessageUtil::MessagePtr MessageUtil::createNewEventNotifierSubscribeMessage(
    const std::string& subscriber, const std::string& eventName) {
  auto m = internalMessage("EventNotifierService", "SUBSCRIBE");
  (*m)["EventNotifierService"]["SubscriberName"] = VariantField(subscriber);
  (*m)["EventNotifierService"]["EventName"] = VariantField(eventName);
  return m;
}

MessageUtil::MessagePtr MessageUtil::createNewEventNotifierUnSubscribeMessage(
    const std::string& subscriber, const std::string& eventName) {
  auto m = internalMessage("EventNotifierService", "UNSUBSCRIBE");
  (*m)["EventNotifierService"]["SubscriberName"] = VariantField(subscriber);
  (*m)["EventNotifierService"]["EventName"] = VariantField(eventName);
  return m;
}

MessageUtil::MessagePtr MessageUtil::createNewEventNotifierUnSubscribeAllMessage(
    const std::string& subscriber) {
  auto m = internalMessage("EventNotifierService", "UNSUBSCRIBEALL");
  (*m)["EventNotifierService"]["SubscriberName"] = VariantField(subscriber);
  return m;
}

MessageUtil::MessagePtr MessageUtil::createNewTimerStartMessage(const std::string& service,
                                                                const std::string& tag,
                                                                std::uint64_t interval,
                                                                int numRepeats) {
  auto m = internalMessage("TimerService", "START");
  auto& section = (*m)["TimerService"];
  section["Service"] = VariantField(service);
  section["Tag"] = VariantField(tag);
  section["Interval"] = VariantField(interval);
  section["NumRepeats"] = VariantField(numRepeats);
  return m;
}

MessageUtil::MessagePtr MessageUtil::createNewTimerStopMessage(const std::string& service,
                                                               const std::string& tag) {
  auto m = internalMessage("TimerService", "STOP");
  (*m)["TimerService"]["Service"] = VariantField(service);
  (*m)["TimerService"]["Tag"] = VariantField(tag);
  return m;
}

void MessageUtil::addHTTPRequest(MessagePtr& m, const std::string& request,
                                 const std::string& method, const std::string& fullURL) {
  auto& section = (*m)["HTTPRequest"];
  section["HTTPRequest"] = VariantField(request);
  section["HTTPMethod"] = VariantField(method);
  section["HTTPFullURL"] = VariantField(fullURL);
}

void MessageUtil::addHTTPResponse(MessagePtr& m, int status, const std::string& contentType) {
  auto& section = (*m)["HTTPResponse"];
  section["Status"] = VariantField(status);
  section["Content-Type"] = VariantField(contentType);
}

void MessageUtil::addSyncProxy(MessagePtr& m, const std::string& token) {
  (*m)["SyncProxyService"]["Token"] = VariantField(token);
}

void MessageUtil::addFileTransferRequest(MessagePtr& m, const std::string& sourcePath,
                                         const std::string& destinationPath,
                                         const PeerID& targetPeer, const PeerID& ownerPeer,
                                         const PeerID& sourcePeer, const std::string& groupId,
                                         const std::string& pieceChecksum,
                                         const std::int64_t& pieceOffset,
                                         const std::int64_t& pieceSize,
                                         const std::string& fullChecksum,
                                         const std::string& sourceService,
                                         const std::string& token) {
  auto& section = (*m)["FILE_TX_REQ"];
  section["FILE_TARGET_PEER"] = VariantField(targetPeer.toString());
  section["FILE_ORIG_OWNER_PEER"] = VariantField(ownerPeer.toString());
  section["FILE_SOURCE_PEER"] = VariantField(sourcePeer.toString());
  section["FILESOURCEPATH"] = VariantField(sourcePath);
  section["FILEDESTINATIONPATH"] = VariantField(destinationPath);
  section["FILE_GROUP_ID"] = VariantField(groupId);
  section["FilePieceChksum"] = VariantField(pieceChecksum);
  section["FilePieceOffset"] = VariantField(pieceOffset);
  section["FilePieceSize"] = VariantField(pieceSize);
  section["FileFullChksum"] = VariantField(fullChecksum);
  section["FILE_SOURCE_SVC"] = VariantField(sourceService);
  section["FILE_TOKEN"] = VariantField(token);
  m->setAuthKey(AuthKey::internal());
}

MessageUtil::MessagePtr MessageUtil::createNewNetworkMessage(const std::string& toService,
                                                             const std::string& operation,
                                                             const PeerID& toPeer,
                                                             const std::string& fromService) {
  auto m = createNewMessage(toService, operation);
  m->setToPeerID(toPeer);
  m->setFromService(fromService);
  PeerID own = ownPeer();
  if (!own.isValid()) {
    Poco::Logger::get("MessageUtil")
        .error("Null Message from createNewNetworkMessage, PeerID is invalid : " + own.toString());
    return nullptr;
  }
  m->setFromPeerID(own);
  return m;
}

MessageUtil::MessagePtr MessageUtil::prepareNetworkMessage(MessagePtr& inner,
                                                           AuthKey::AuthRole role,
                                                           const std::string& encryptionContext) {
  Poco::Logger& root = Poco::Logger::root();
  if (inner->getFromService().empty()) root.error("No From Service in prepareNetworkMessage.");
  if (inner->getToPeerID().compare(PeerID()) == 0) root.error("No ToPeerID set in prepareNetworkMessage");
  auto wrapper = internalMessage("CoreNetworkService", "SEND");
  auto& section = (*wrapper)["BootAuthentication"];
  section["AuthRole"] = VariantField(AuthKey::authRoleAsString(role));
  section["EncryptionContext"] = VariantField(encryptionContext);
  section["TOSERVICE"] = VariantField(inner->getToService());
  section["OPERATION"] = VariantField(inner->getOperation());
  section["SEQNUM"] = VariantField(static_cast<unsigned int>(inner->getSeqNumber()));
  std::shared_ptr<Data::RawData> bytes;
  inner->flatten(bytes);
  wrapper->setRawData(bytes);
  if (inner->getFromPeerID().compare(PeerID()) == 0) wrapper->setFromPeerID(ownPeer());
  wrapper->setFromService(inner->getFromService());
  wrapper->setToPeerID(inner->getToPeerID());
  return wrapper;
}

MessageUtil::MessagePtr MessageUtil::createPluginIconMessage(MessagePtr& request,
                                                             const std::string& path) {
  auto reply = createNewMessage("SyncProxyService", "SYNC");
  HTTP::loadFile(reply, path);
  (*reply)["SyncProxyService"]["Token"] = VariantField(tokenOf(request));
  (*reply)["HTTPResponse"]["Cache-Control"] = VariantField("max-age=2000");
  return reply;
}

MessageUtil::MessagePtr MessageUtil::createPluginUpdateMessage(MessagePtr& request, bool success) {
  auto reply = createNewMessage("SyncProxyService", "SYNC");
  (*reply)["SyncProxyService"]["Token"] = VariantField(tokenOf(request));
  std::string envelope = HTTP::getXMLResult("pluginupdate", success, "");
  reply->setRawData(envelope.data(), envelope.size());
  addHTTPResponse(reply, 200, "text/xml; charset=utf-8");
  return reply;
}

}  // namespace Nelvor::Util
