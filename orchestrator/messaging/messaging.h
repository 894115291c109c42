// orchestrator/messaging/messaging.h: the contracts between the orchestrator's consumers,
// message processors, RabbitMQ access, scheduler and reports.
//
// Cancellation is a std::stop_token: a wait ends with an error of kind hx::kCanceled when its
// token is stopped. Settling calls (Ack, Nack, Discard, SendToDLQ) take no token: they are never
// cut short by a stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "pkg/errors/error.h"

namespace hx::orchestrator::messaging {

// "received stop signal": a multi-consumer that was closed.
extern const std::error_code kStopSignal;
// "failed to encode scheduled message": the scheduler could not encode a message to store it.
extern const std::error_code kScheduleEncode;

// Why a message was dead-lettered.
struct DLQReason {
  std::string Reason;
  std::string Details;
};

// One delivery. Settled at most once, by Ack, Nack or Discard; SendToDLQ does not settle it.
class MessageConsumed {
 public:
  virtual ~MessageConsumed() = default;
  virtual hx::Status Ack() = 0;                             // accepted: the broker drops it
  virtual std::optional<std::string> Data() const = 0;      // the body; none when it has none
  virtual hx::Status Discard() = 0;                         // rejected
  virtual bool HasDLQ() const = 0;                          // its source has a dead-letter target
  virtual std::string Id() const = 0;
  virtual hx::Status Nack() = 0;                            // released: delivered again
  // Seconds since the Unix epoch before which it must not be handled; an error when the message
  // carries none or one of an unsupported type.
  virtual hx::Result<std::int64_t> NotBefore() const = 0;
  virtual std::string Queue() const = 0;
  virtual hx::Status SendToDLQ(const DLQReason& reason) = 0;  // no target: nothing, no error
  virtual std::string Tenant() const = 0;
  virtual std::string Topic() const = 0;
  virtual std::string Trace() const = 0;
};

using Delivery = std::shared_ptr<MessageConsumed>;

// A source of deliveries.
class MessageConsumer {
 public:
  virtual ~MessageConsumer() = default;
  // Ends the source; a Consume in progress or later gives an error. Safe to call twice.
  virtual void Close() = 0;
  // Waits for the next delivery; kCanceled when `stop` is stopped.
  virtual hx::Result<Delivery> Consume(std::stop_token stop) = 0;
};

// A body with a topic.
class Message {
 public:
  virtual ~Message() = default;
  virtual std::string Data() const = 0;
  virtual std::string Topic() const = 0;
};

class SimpleMessage : public Message {
 public:
  SimpleMessage(std::string data, std::string topic)
      : data_(std::move(data)), topic_(std::move(topic)) {}
  std::string Data() const override { return data_; }
  std::string Topic() const override { return topic_; }

 private:
  std::string data_;
  std::string topic_;
};

struct ConsumerInfo {
  std::string Tenant;
  std::string Queue;
};

struct QueueInfo {
  std::string Host;
  std::string Name;
  std::string Type;
  bool IsSerial = false;
  std::uint32_t ConsumerCount = 0;
  std::uint64_t MessageCount = 0;
};
// {"host","name","type","is_serial","consumer_count","message_count"} in this order.
std::string ToJson(const QueueInfo& info);

class Queue {
 public:
  virtual ~Queue() = default;
  virtual hx::Result<QueueInfo> Info(std::stop_token stop) = 0;
  virtual hx::Status Purge(std::stop_token stop) = 0;
};

// A message kept for later.
struct ScheduledMessage {
  std::string Queue;
  std::string Tenant;
  std::string MessageId;
  std::string Trace;
  std::string Topic;
  std::optional<std::string> Data;  // none: the delivery had no body
};
// One JSON object, keys "queue", "tenant", "message_id", "trace", "topic", "data" in this order;
// "data" is the body in standard Base64, or null.
std::string ToJson(const ScheduledMessage& message);
hx::Result<ScheduledMessage> ScheduledMessageFromJson(std::string_view json);

// Publishes messages back to a tenant's queue.
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual void Close() = 0;
  virtual hx::Status Publish(std::stop_token stop, const ScheduledMessage& message) = 0;
};

// Keeps a message until it is due and then publishes it.
class MessageScheduler {
 public:
  virtual ~MessageScheduler() = default;
  virtual hx::Status Schedule(const ScheduledMessage& message,
                              std::chrono::system_clock::time_point due) = 0;
};

// The metrics the message processors report.
class MetricsRecorder {
 public:
  virtual ~MetricsRecorder() = default;
  virtual void MessageFailed(const std::string& tenant, const std::string& topic,
                             const std::string& category) = 0;
  virtual void MessageProcessed(const std::string& tenant, std::chrono::nanoseconds duration) = 0;
  virtual void MessageProcessingEnded(const std::string& tenant) = 0;
  virtual void MessageProcessingStarted(const std::string& tenant) = 0;
  virtual void MessageReceived(const std::string& tenant) = 0;
  virtual void WorkerStarted(const std::string& tenant, const std::string& group) = 0;
  virtual void WorkerStopped(const std::string& tenant, const std::string& group) = 0;
};

}  // namespace hx::orchestrator::messaging
