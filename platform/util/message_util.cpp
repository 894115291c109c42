/*
 * Builds the platform's messages by writing named fields into named sections. New messages start
 * in createNewMessage; those for the event notifier, timer and core network services go through
 * internalMessage, which adds the internal key, while the network builders add peers and give null
 * without a valid own peer. In a data-sync exchange the asking side uses createNewSyncMessage and
 * the answering side createDeltaRecordsMessage. prepareNetworkMessage packs a finished message as
 * bytes inside one for the core network service. The own-peer source, guarded by a mutex, is the
 * one piece of state kept between calls.
 */
#include "platform/util/message_util.h"

#include <Poco/Logger.h>

#include <mutex>

#include "platform/datasync/data_sync_manager.h"
#include "platform/datasync/data_sync_store.h"
#include "platform/util/http.h"

namespace Nelvor::Util {

using Data::AuthKey;
using Data::Message;
using Data::PeerID;
using Data::VariantField;

namespace {
// Held both while the source is replaced and while it runs, so no call sees a source that is half
// replaced.
std::mutex ownPeerMutex;
MessageUtil::OwnPeerSource ownPeerSource;

// Setting the internal key here keeps the event, timer and core network builders from each having
// to remember it. addFileTransferRequest sets the same key itself, because it works on a message
// that the caller has already made.
MessageUtil::MessagePtr internalMessage(const std::string& toService, const std::string& operation) {
  auto m = MessageUtil::createNewMessage(toService, operation);
  m->setAuthKey(AuthKey::internal());
  return m;
}

// A text field of a request, or the empty text when it is missing or of another type.
std::string textOf(MessageUtil::MessagePtr& request, const std::string& section, const std::string& name) {
  const VariantField* field = (*request)[section].find(name);
  // The type is checked before std::get, which throws when the variant holds another type. A
  // StoreName sent as a number therefore reads as empty text, just like a missing one.
  if (!field || field->isEmpty() || field->getImpl().index() != VariantField::kString) return "";
  return std::get<std::string>(field->getImpl());
}

std::string tokenOf(MessageUtil::MessagePtr& request) { return textOf(request, "SyncProxyService", "Token"); }
}  // namespace

// An empty source is allowed and makes ownPeer return a default PeerID again. The lock waits for a
// source call in progress, so once this returns ownPeer no longer runs the old source.
void MessageUtil::setOwnPeerSource(OwnPeerSource source) {
  std::lock_guard lock(ownPeerMutex);
  ownPeerSource = std::move(source);
}

// The source runs with the lock held. It must not call ownPeer or setOwnPeerSource itself, since a
// std::mutex cannot be locked twice by one thread, and a slow source holds up the other callers.
PeerID MessageUtil::ownPeer() {
  std::lock_guard lock(ownPeerMutex);
  return ownPeerSource ? ownPeerSource() : PeerID();
}

// Sets only the service and the operation. A key, peers or a sending service must be added by the
// caller, as internalMessage and createNewNetworkMessage do.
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

// Names the subscriber alone; no event name goes in, unlike the single unsubscribe above.
MessageUtil::MessagePtr MessageUtil::createNewEventNotifierUnSubscribeAllMessage(
    const std::string& subscriber) {
  auto m = internalMessage("EventNotifierService", "UNSUBSCRIBEALL");
  (*m)["EventNotifierService"]["SubscriberName"] = VariantField(subscriber);
  return m;
}

// The parameter types choose how VariantField stores the values: the interval goes in as an
// unsigned 64-bit number and the repeat count as an int. Changing a type here can change what the
// receiver finds in the field.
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

// Service and Tag are all that identifies the timer here, so pass the same pair that was given to
// createNewTimerStartMessage.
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

// Writes the status and type but no body; a caller adds that with setRawData, as
// createPluginUpdateMessage does.
void MessageUtil::addHTTPResponse(MessagePtr& m, int status, const std::string& contentType) {
  auto& section = (*m)["HTTPResponse"];
  section["Status"] = VariantField(status);
  section["Content-Type"] = VariantField(contentType);
}

void MessageUtil::addSyncProxy(MessagePtr& m, const std::string& token) {
  (*m)["SyncProxyService"]["Token"] = VariantField(token);
}

// Fills a section of an existing message and leaves its service, operation and peers alone: the
// three peer arguments become text fields and do not address the message. Many neighbouring
// arguments share a type, so the compiler will not notice two that are swapped.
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
  // Offset and size stay signed 64-bit numbers, so an offset of 3000000000, too large for a 32-bit
  // int, is kept whole.
  section["FilePieceOffset"] = VariantField(pieceOffset);
  section["FilePieceSize"] = VariantField(pieceSize);
  section["FileFullChksum"] = VariantField(fullChecksum);
  section["FILE_SOURCE_SVC"] = VariantField(sourceService);
  section["FILE_TOKEN"] = VariantField(token);
  // This changes the caller's message as a whole, not just the section.
  m->setAuthKey(AuthKey::internal());
}

MessageUtil::MessagePtr MessageUtil::createNewNetworkMessage(const std::string& toService,
                                                             const std::string& operation,
                                                             const PeerID& toPeer,
                                                             const std::string& fromService) {
  auto m = createNewMessage(toService, operation);
  m->setToPeerID(toPeer);
  m->setFromService(fromService);
  // Read once into a local, so the identity that is checked is also the one that is set, even if
  // another thread replaces the source meanwhile.
  PeerID own = ownPeer();
  if (!own.isValid()) {
    Poco::Logger::get("MessageUtil")
        .error("Null Message from createNewNetworkMessage, PeerID is invalid : " + own.toString());
    return nullptr;
  }
  m->setFromPeerID(own);
  return m;
}

MessageUtil::MessagePtr MessageUtil::createNewSyncMessage(const std::string& toService,
                                                          const std::string& operation,
                                                          const PeerID& toPeer,
                                                          const std::string& fromService,
                                                          DataSync::DataSyncStore& store) {
  auto m = createNewNetworkMessage(toService, operation, toPeer, fromService);
  // The null must be passed on before the section is touched, as the next step dereferences the
  // message.
  if (!m) {
    Poco::Logger::get("MessageUtil").error("Null Message from createNewNetworkMessage");
    return nullptr;
  }
  auto& section = (*m)["DataSync"];
  section["Operation"] = VariantField("GetDelta");
  section["StoreName"] = VariantField(store.getStoreName());
  // The asking store's own status set, as text. createDeltaRecordsMessage parses it again to find
  // which records to send, so both sides must agree on this text form.
  section["RemoteStatus"] = VariantField(store.getSyncStatusSet().toString());
  section["LocalPeer"] = VariantField(store.getPeerName());
  return m;
}

// Checks the store name, works out the records from the asker's status set, packs them into one
// row and only then builds the reply, so a bad request is refused before any reply exists.
MessageUtil::MessagePtr MessageUtil::createDeltaRecordsMessage(MessagePtr& request,
                                                               const std::string& toService,
                                                               const std::string& operation,
                                                               const PeerID& toPeer,
                                                               const std::string& fromService,
                                                               DataSync::DataSyncStore& store) {
  Poco::Logger& log = Poco::Logger::get("MessageUtil");
  // The request comes from another peer: a wrong store name is its error, not ours.
  std::string storeName = textOf(request, "DataSync", "StoreName");
  // A missing or non-text StoreName reads as empty text, so it is refused as well, unless the
  // store's own name is empty.
  if (storeName != store.getStoreName()) {
    log.error("GetDelta for store [" + storeName + "] answered by store [" + store.getStoreName() +
              "]: refused");
    return nullptr;
  }
  std::string remoteStatus = textOf(request, "DataSync", "RemoteStatus");
  std::vector<DataSync::DataSyncRecordPtr> records;
  // The status text comes from the other peer, so a parse that throws must end in a refusal and
  // not reach the caller. The block also covers the record lookup, so a std::exception from there
  // ends the same way.
  try {
    DataSync::DataSyncStatusSet asked(remoteStatus);
    DataSync::DataSyncManager manager;
    records = manager.getDeltaRecordSet(store, asked);
  } catch (const std::exception& e) {
    log.error(std::string("GetDelta with an unreadable status set refused: ") + e.what());
    return nullptr;
  }
  Data::VariantRow row;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // The keys are plain decimal positions without padding, and the row is walked in text order:
    // with 12 records, "10" and "11" come before "2". A reader that needs the original order must
    // compare the keys as numbers.
    row[std::to_string(i)] = VariantField(records[i]->toRawData());
  }
  auto reply = createNewNetworkMessage(toService, operation, toPeer, fromService);
  if (!reply) {
    log.error("Null Message from createNewNetworkMessage");
    return nullptr;
  }
  // The buffer is sized from the row, so every record must be in the row before this point.
  auto payload = std::make_shared<Data::RawData>(row.getSize());
  if (!row.write(payload)) return nullptr;
  payload->reset();
  reply->setRawData(payload);
  // The Remote fields now describe the answering store, while LocalStatus and LocalPeer hand the
  // asker's own values back. With asker "them" and answerer "me", RemotePeer is "me" and LocalPeer
  // is "them".
  auto& section = (*reply)["DataSync"];
  section["Operation"] = VariantField("DeltaList");
  section["StoreName"] = VariantField(store.getStoreName());
  section["RemoteStatus"] = VariantField(store.getSyncStatusSet().toString());
  section["LocalStatus"] = VariantField(remoteStatus);
  section["RemotePeer"] = VariantField(store.getPeerName());
  section["LocalPeer"] = VariantField(textOf(request, "DataSync", "LocalPeer"));
  return reply;
}

MessageUtil::MessagePtr MessageUtil::prepareNetworkMessage(MessagePtr& inner,
                                                           AuthKey::AuthRole role,
                                                           const std::string& encryptionContext) {
  Poco::Logger& root = Poco::Logger::root();
  // A missing sending service or target peer is logged but does not stop the wrapping, so a
  // non-null result does not prove that the inner message was complete.
  if (inner->getFromService().empty()) root.error("No From Service in prepareNetworkMessage.");
  if (inner->getToPeerID().compare(PeerID()) == 0) root.error("No ToPeerID set in prepareNetworkMessage");
  auto wrapper = internalMessage("CoreNetworkService", "SEND");
  auto& section = (*wrapper)["BootAuthentication"];
  section["AuthRole"] = VariantField(AuthKey::authRoleAsString(role));
  section["EncryptionContext"] = VariantField(encryptionContext);
  // The wrapper's own service and operation are CoreNetworkService and SEND, so those of the inner
  // message travel as fields beside its flattened bytes.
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

// The reply carries the request's token, or an empty one when the request has none. The cache
// header lets a client reuse the icon for 2000 seconds, a little over 33 minutes.
MessageUtil::MessagePtr MessageUtil::createPluginIconMessage(MessagePtr& request,
                                                             const std::string& path) {
  auto reply = createNewMessage("SyncProxyService", "SYNC");
  HTTP::loadFile(reply, path);
  (*reply)["SyncProxyService"]["Token"] = VariantField(tokenOf(request));
  (*reply)["HTTPResponse"]["Cache-Control"] = VariantField("max-age=2000");
  return reply;
}

// The HTTP status is 200 even when success is false; the outcome is told only in the XML envelope.
MessageUtil::MessagePtr MessageUtil::createPluginUpdateMessage(MessagePtr& request, bool success) {
  auto reply = createNewMessage("SyncProxyService", "SYNC");
  (*reply)["SyncProxyService"]["Token"] = VariantField(tokenOf(request));
  std::string envelope = HTTP::getXMLResult("pluginupdate", success, "");
  reply->setRawData(envelope.data(), envelope.size());
  addHTTPResponse(reply, 200, "text/xml; charset=utf-8");
  return reply;
}

}  // namespace Nelvor::Util
