// orchestrator/messaging/rabbitmq/connection.h: one AMQP 1.0 connection to one virtual host.
//
// Each Connection runs its own event loop on a thread of its own; every AMQP object lives on
// that thread and the methods below hand their work to it and wait for the answer (a wait ends
// early when its stop token is stopped). Nothing AMQP-typed leaves the loop: received messages
// are decoded there into IncomingMessage, and deliveries are settled by their tag. A settlement
// does not wait for the loop: the loop applies those asked for since its last pass together (a
// pass is posted for them, and each delivery that arrives meanwhile makes one too), and
// gives their credit back in one grant once the broker has used the credit it holds, so a
// receiver never holds more unsettled deliveries than its credit. A connection lost before that
// pass leaves them unsettled (the broker redelivers).
//
// The open names the virtual host as "vhost:<name>" and offers the URL's user and password as
// SASL PLAIN (anonymous without them). Every link has its own session, so a broker that refuses
// an attach by ending the session fails that link alone.
//
// Once open, the connection is re-established under the ReconnectPolicy when it is lost: the
// socket goes, the broker closes the connection, or the broker ends a session or detaches a link
// that was attached (RabbitMQ, closing a connection from its management side or shutting down,
// ends every session with an error and may leave the socket open). The connection is then
// dropped and opened anew, and every link is attached again on it; attaching on a new session
// of the old connection would not do, since the broker is taking that connection down. Each
// step is written as a [SYSTEM] line and to the log. Deliveries of the lost connection can no
// longer be settled and are no longer received (the broker delivers them again); publications
// waiting for their outcome fail; what is sent meanwhile waits for the links to come back.
//
// A link pair is a sender and a receiver on one node that share one session and one link name,
// both with the link property "paired" = true: requests go pre-settled on the sender and each
// reply arrives on the receiver with the request's message-id as its correlation-id (the
// request/reply form of a management node).
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "orchestrator/messaging/rabbitmq/address.h"
#include "orchestrator/utils/chan.h"
#include "pkg/errors/error.h"

#include <proton/message.hpp>

namespace hx::orchestrator::rabbitmq {

// An annotation value as the orchestrator reads it.
struct NotBeforeValue {
  enum class Kind { kAbsent, kInteger, kUnsupported } kind = Kind::kAbsent;
  std::int64_t value = 0;
};

struct IncomingMessage {
  std::uint64_t tag = 0;                       // settles the delivery
  std::optional<std::string> message_id;       // only a string message-id
  std::optional<std::string> trace;            // "x-trace-chain" when a string
  std::optional<std::string> publisher_topic;  // "x-queue-publisher-topic" when a string
  std::optional<std::string> routing_key;      // "x-routing-key" when a string
  NotBeforeValue not_before;                   // "x-not-before"
  std::optional<std::string> data;             // the first data section of the body
};

// The fields read from a received AMQP message.
IncomingMessage DecodeMessage(const proton::message& m);

// Gives a message without body an AMQP value section holding null. The client library writes no
// body section at all for a null body, but a management node reads every request's body from
// that section. A copy of the message loses it again: call it right before the send.
void PutNullBodyIfEmpty(proton::message& m);

struct OutgoingMessage {
  std::optional<std::string> message_id;
  std::map<std::string, std::string> annotations;  // message annotations, string values
  std::string data;                                // one data section
};

enum class Outcome { kAccepted, kRejected, kReleased, kModified, kNone };
enum class Settlement { kAccept, kRelease, kReject };

class Connection;

class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual hx::Result<IncomingMessage> Receive(std::stop_token stop) = 0;
  // Fails for a delivery of a connection that was lost since, which the broker delivers again.
  virtual hx::Status Settle(std::uint64_t tag, Settlement how) = 0;
  virtual void Close() = 0;
};

class Sender {
 public:
  virtual ~Sender() = default;
  // Sends and waits for the broker's outcome; the error text of a rejection in `reject_text`.
  virtual hx::Result<Outcome> Send(std::stop_token stop, const OutgoingMessage& message,
                                   std::string* reject_text = nullptr) = 0;
  virtual void Close() = 0;
};

class LinkPair {
 public:
  virtual ~LinkPair() = default;
  // Sends `request`, whose message-id must be a string unique on this pair, and waits for the
  // reply that names it as correlation-id. A request without body goes with a null AMQP value.
  virtual hx::Result<proton::message> Request(std::stop_token stop,
                                              const proton::message& request) = 0;
  virtual void Close() = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;
  virtual BrokerGeneration Generation() const = 0;
  virtual std::string VHost() const = 0;
  virtual hx::Result<std::shared_ptr<Receiver>> OpenReceiver(std::stop_token stop,
                                                             const std::string& address,
                                                             int credit) = 0;
  virtual hx::Result<std::shared_ptr<Sender>> OpenSender(std::stop_token stop,
                                                         const std::string& address) = 0;
  virtual hx::Result<std::shared_ptr<LinkPair>> OpenLinkPair(std::stop_token stop,
                                                             const std::string& address) = 0;
  virtual void Close() = 0;
};

// How a connection that was open comes back after it was lost: the wait before the first
// attempt, doubled after each failed one up to `max_delay`, plus a random part up to `jitter`;
// each attempt must open the connection and attach every link again within `attempt_limit`.
// After `max_attempts` failed attempts (0: none is made) the connection stays closed. A
// connection that hears nothing from the broker for `idle_timeout` (the broker is asked to send
// at least that often) is taken as lost, so that a cut or a hung broker is noticed; 0: never.
struct ReconnectPolicy {
  std::chrono::milliseconds first_delay{5000};
  std::chrono::milliseconds max_delay{60000};
  int max_attempts = 5;
  std::chrono::milliseconds attempt_limit{3000};
  std::chrono::milliseconds jitter{500};
  std::chrono::milliseconds idle_timeout{60000};
};

// Opens a connection to `vhost` on the broker at `addr` (amqp[s]://user:password@host:port).
hx::Result<std::shared_ptr<Connection>> OpenConnection(std::stop_token stop,
                                                       const std::string& addr,
                                                       const std::string& vhost,
                                                       ReconnectPolicy policy = {});

}  // namespace hx::orchestrator::rabbitmq
