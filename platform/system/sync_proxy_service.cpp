/*
 * Pairs posted requests with answers that arrive later on the dispatcher. A caller gets a shared
 * token whose random id travels in the request; onMessage looks that id up in pending_ and queues
 * the answer on the token, where the caller waits. An entry leaves the map when its last piece
 * arrives, on cancel, on expiry or at shutdown, and the caller's token stays valid because
 * ownership is shared. The map is guarded by mutex_, and expiry has no timer of its own: it
 * happens when a message is sent or received.
 */
#include "platform/system/sync_proxy_service.h"

#include <Poco/Bugcheck.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/NumberFormatter.h>
#include <Poco/UUIDGenerator.h>

#include "platform/data/exception.h"
#include "platform/system/dispatcher.h"
#include "platform/util/error_log.h"
#include "platform/util/message_util.h"

namespace Nelvor::System {

namespace {
Poco::Logger& log() { return Poco::Logger::get("SyncProxyService"); }
const std::string kWhere = "Nelvor::System::SyncProxyService::onMessage";
}  // namespace

SyncProxyService::SyncProxyService() = default;
SyncProxyService::~SyncProxyService() = default;

bool SyncProxyService::init(const std::string&) { return true; }

bool SyncProxyService::startup(MessageDispatcher* dispatcher) {
  dispatcher_ = dispatcher;
  auto info = registerService(dispatcher_, this);
  poco_assert_msg(info != nullptr, "retval");
  return true;
}

// The flag is set before the wake-up, because a woken waiter gets no notification and has to read
// the flag to learn why.
void SyncProxyService::cancel(SyncProxyToken& token) {
  token.cancelled = true;
  token.answers.wakeUpAll();
}

bool SyncProxyService::shutdown() {
  log().trace("SyncProxyService: Shutdown SyncProxyService");
  if (dispatcher_) {
    // Done before mutex_ is taken: onMessage needs the same lock, and holding it here could block
    // a handler that is still running.
    bool retval = dispatcher_->unRegisterMessageHandler(this);
    poco_assert_msg(retval, "retval");
  }
  std::lock_guard lock(mutex_);
  for (auto& [id, pending] : pending_) cancel(*pending.token);
  pending_.clear();
  return true;
}

void SyncProxyService::setTokenTTL(std::chrono::milliseconds ttl) {
  std::lock_guard lock(mutex_);
  ttl_ = ttl;
}

std::size_t SyncProxyService::pendingCount() {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

void SyncProxyService::sweep() {
  auto now = std::chrono::steady_clock::now();
  for (auto it = pending_.begin(); it != pending_.end();) {
    // With >= a time-to-live of 0 expires each entry already present.
    if (now - it->second.created >= ttl_) {
      log().warning("Token expired without answer: " + it->first.toString());
      cancel(*it->second.token);
      // The token is cancelled before this, while the entry still refers to it; erase returns the
      // next valid position.
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

std::shared_ptr<SyncProxyToken> SyncProxyService::SyncProxyMessage(
    std::shared_ptr<Data::Message>& request) {
  std::lock_guard lock(mutex_);
  // Sweeping before registering keeps the new token out of its own sweep.
  sweep();
  auto token =
      std::make_shared<SyncProxyToken>(Poco::UUIDGenerator::defaultGenerator().createRandom());
  Util::MessageUtil::addSyncProxy(request, token->id.toString());
  pending_[token->id] = Pending{token, std::chrono::steady_clock::now(), false, Data::PeerID()};
  // Posted after registration and under the lock, so an answer from another thread waits in
  // onMessage until this call returns. The mutex is not recursive, so posting must not run
  // onMessage on this thread.
  if (dispatcher_) dispatcher_->postMessage(request);
  return token;
}

std::shared_ptr<SyncProxyToken> SyncProxyService::SyncNetProxyMessage(
    std::shared_ptr<Data::Message>& request, std::shared_ptr<Data::Message>& carrier) {
  std::lock_guard lock(mutex_);
  sweep();
  // Random, not time-based: a token must not be guessable by another peer.
  auto token =
      std::make_shared<SyncProxyToken>(Poco::UUIDGenerator::defaultGenerator().createRandom());
  Util::MessageUtil::addSyncProxy(request, token->id.toString());
  std::shared_ptr<Data::RawData> bytes;
  // Flattening takes the bytes as they are now, so the token has to be stamped in beforehand.
  request->flatten(bytes);
  carrier->setRawData(bytes);
  pending_[token->id] =
      Pending{token, std::chrono::steady_clock::now(), true, carrier->getToPeerID()};
  if (dispatcher_) dispatcher_->postMessage(carrier);
  return token;
}

void SyncProxyService::cancelSync(const Poco::UUID& id) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(id);
  // Also the case for a token that was already answered in full or has expired; nothing is
  // changed.
  if (it == pending_.end()) {
    log().error("Token not found in List for cancel sync: " + id.toString());
    return;
  }
  cancel(*it->second.token);
  pending_.erase(it);
}

void SyncProxyService::onMessage(const void*, std::shared_ptr<Data::Message>& message) {
  std::lock_guard lock(mutex_);
  try {
    // Runs before the lookup, so an answer that comes after the time-to-live finds no entry.
    sweep();
    Data::VariantRow& section = (*message)["SyncProxyService"];
    Data::VariantField& tokenField = section["Token"];
    std::string text = tokenField.isEmpty() ? std::string() : tokenField.getString();
    if (text.empty()) {
      auto record =
          std::make_shared<Util::ErrorLog>("SyncProxyService::ERROR_SYNCPROXY_NO_TOKEN", kWhere);
      Util::ErrorUtil::commitLogWithMessage(record, "SyncProxyService", message);
      log().error("SyncProxy Service: Empty Token. Error Log Created: 0x" +
                  Poco::NumberFormatter::formatHex(record->getId()));
      return;
    }
    // Text that is not a UUID throws here and ends in the handlers below, which log it.
    Poco::UUID id(text);
    auto it = pending_.find(id);
    if (it == pending_.end()) {
      log().error("Token not found in List: " + text);
      return;
    }
    // Locally posted requests skip this check. A rejected answer leaves the entry in place, so the
    // right peer can still reply.
    if (it->second.fromNetwork && message->getFromPeerID().compare(it->second.peer) != 0) {
      log().error("Answer for token " + text + " from unexpected peer " +
                  message->getFromPeerID().toString() + " dropped");
      return;
    }
    bool last = true;
    if (section.hasField("PieceNum")) {
      int piece = section["PieceNum"].getInt();
      log().trace("SyncProxy _ SyncNum: " + std::to_string(piece));
      last = piece == -1;
    }
    // Keeps the token alive past the erase below, which destroys the map entry.
    std::shared_ptr<SyncProxyToken> token = it->second.token;
    if (last) {
      token->cancelled = false;
      // Set before the last piece is queued, so whoever takes that piece already sees it. Earlier
      // pieces may still be waiting then, so complete does not mean that the queue is empty.
      token->complete = true;
      pending_.erase(it);
    }
    token->answers.enqueueNotification(new MessageWorkNotification(message));
  } catch (const Poco::Exception& e) {
    log().error(kWhere + "Exception caught : " + e.message());
  } catch (const Nelvor::Exception& e) {
    log().error(kWhere + "Exception caught : " + e.message());
  } catch (...) {
    log().error(kWhere + "Unknown Exception caught : ");
  }
}

}  // namespace Nelvor::System
