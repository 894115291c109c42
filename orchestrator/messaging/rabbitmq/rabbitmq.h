// orchestrator/messaging/rabbitmq/rabbitmq.h: consuming from and publishing to the broker.
//
// AmqpManager opens connections to the tenants' virtual hosts. Consumer receives from one queue
// in one virtual host with a link credit (the deliveries the broker may send ahead of their
// settlement); its RabbitMessage deliveries are settled by accept (Ack), release (Nack) or reject
// (Discard), or copied to the consumer's dead-letter exchange (SendToDLQ, routing key = topic).
// RabbitMultiConsumer keeps one Consumer per tenant that the tenant monitor announces, all
// feeding one fan-in; a tenant whose consumer could not be made is tried again with back-off, and
// so is one whose consumer failed later (its connection lost for good) unless the monitor has
// announced the tenant's removal.
// Publisher re-publishes delayed messages to their queue; Queue reads and purges a queue
// through the broker's management (management.h: the AMQP management node where the broker has
// one, the HTTP management API otherwise), over a connection of its own for every call.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "orchestrator/logger/logger.h"
#include "orchestrator/messaging/messaging.h"
#include "orchestrator/messaging/multi_consumer.h"
#include "orchestrator/messaging/rabbitmq/connection.h"
#include "orchestrator/messaging/rabbitmq/management.h"
#include "orchestrator/tenants/tenants.h"

namespace hx::orchestrator::rabbitmq {

// "failed to publish the message": the broker did not accept a publication.
extern const std::error_code kPublishFailed;

class Manager {
 public:
  virtual ~Manager() = default;
  virtual hx::Status Close() = 0;
  // A new connection to `vhost`; the caller owns and closes it.
  virtual hx::Result<std::shared_ptr<Connection>> Connect(std::stop_token stop,
                                                          const std::string& vhost) = 0;
  virtual hx::Result<messaging::QueueInfo> QueueInfo(const std::string& vhost,
                                                     const std::string& queue) = 0;
};

// A management client together with the connection it was opened for; closing it (or
// destroying it) closes the client and then the connection.
class ManagementSession {
 public:
  ManagementSession(std::shared_ptr<ManagementClient> client, std::shared_ptr<Connection> conn)
      : client_(std::move(client)), conn_(std::move(conn)) {}
  ~ManagementSession() { Close(); }
  ManagementSession(const ManagementSession&) = delete;
  ManagementSession& operator=(const ManagementSession&) = delete;
  ManagementClient& Client() { return *client_; }
  void Close();

 private:
  std::shared_ptr<ManagementClient> client_;
  std::shared_ptr<Connection> conn_;
};

class AmqpManager : public Manager {
 public:
  // `addr`: amqp[s]://user:password@host:port.
  explicit AmqpManager(std::string addr, ManagementApi api = {}, ReconnectPolicy policy = {});
  hx::Status Close() override;
  hx::Result<std::shared_ptr<Connection>> Connect(std::stop_token stop,
                                                  const std::string& vhost) override;
  // Opens a connection and its management client; failures are the broker's unchanged.
  hx::Result<messaging::QueueInfo> QueueInfo(const std::string& vhost,
                                             const std::string& queue) override;
  // A new connection to `vhost` with its management client: the management node when the
  // broker has one, the HTTP management API otherwise. `stop` bounds the opening of the
  // management node.
  hx::Result<std::unique_ptr<ManagementSession>> GetManagement(std::stop_token stop,
                                                               const std::string& vhost);

 private:
  const std::string addr_;
  const ManagementApi api_;
  const ReconnectPolicy policy_;
  std::mutex lock_;  // held for the whole of Connect and Close
  bool closed_ = false;
  std::map<std::string, std::vector<std::weak_ptr<Connection>>> envs_;
};

// One delivery.
class RabbitMessage : public messaging::MessageConsumed {
 public:
  using SettleFn = std::function<hx::Status(Settlement)>;
  using PublishFn = std::function<hx::Status(const messaging::Message&, const messaging::DLQReason&)>;

  RabbitMessage(IncomingMessage in, std::string id, std::string tenant, std::string queue,
                SettleFn settle, PublishFn publish_to_dlq);

  hx::Status Ack() override { return Settle(Settlement::kAccept); }
  std::optional<std::string> Data() const override { return in_.data; }
  hx::Status Discard() override { return Settle(Settlement::kReject); }
  bool HasDLQ() const override { return static_cast<bool>(publish_to_dlq_); }
  std::string Id() const override { return id_; }
  hx::Status Nack() override { return Settle(Settlement::kRelease); }
  hx::Result<std::int64_t> NotBefore() const override;
  std::string Queue() const override { return queue_; }
  hx::Status SendToDLQ(const messaging::DLQReason& reason) override;
  std::string Tenant() const override { return tenant_; }
  std::string Topic() const override;
  std::string Trace() const override { return in_.trace.value_or(""); }

 private:
  hx::Status Settle(Settlement how);
  IncomingMessage in_;
  std::string id_, tenant_, queue_;
  SettleFn settle_;
  PublishFn publish_to_dlq_;
  std::mutex mu_;
  bool settled_ = false;
};

struct ConsumerSettings {
  log::Logger logger;
  std::int32_t initial_credits = 50;
  std::optional<std::string> dlq_exchange;
};
using ConsumerOption = std::function<void(ConsumerSettings&)>;
ConsumerOption WithLogger(log::Logger logger);
ConsumerOption WithPrefetch(std::int64_t n);  // n <= 0 changes nothing
ConsumerOption WithDLQ(std::string exchange);

// A connection given up after its reconnection policy's last attempt (a broker away for longer
// than the attempts last) does not end the consumer: the next Consume opens a new connection and
// receiver through the manager, which must outlive the consumer, and receives on it; when that
// fails too, Consume fails with the receive's error and the next call tries again. Deliveries of
// the given-up connection can no longer be settled (the broker delivers them again).
class Consumer : public messaging::MessageConsumer,
                 public std::enable_shared_from_this<Consumer> {
 public:
  static hx::Result<std::shared_ptr<Consumer>> New(std::stop_token stop, Manager& manager,
                                                   const std::string& vhost,
                                                   const std::string& queue,
                                                   std::vector<ConsumerOption> options = {});
  ~Consumer() override;
  hx::Result<messaging::Delivery> Consume(std::stop_token stop) override;
  void Close() override;
  std::int32_t InitialCredits() const { return settings_.initial_credits; }

 private:
  Consumer(ConsumerSettings settings, Manager& manager, std::string vhost, std::string tenant,
           std::string queue)
      : settings_(std::move(settings)),
        manager_(&manager),
        vhost_(std::move(vhost)),
        tenant_(std::move(tenant)),
        queue_(std::move(queue)) {}
  // A new connection and receiver, for a first open or in place of `given_up`'s connection (a
  // no-op when another call has replaced it already).
  hx::Status Open(std::stop_token stop, const std::shared_ptr<Receiver>& given_up);
  std::pair<std::shared_ptr<Connection>, std::shared_ptr<Receiver>> Current() const;
  hx::Status PublishToDLQ(const std::string& id, const std::string& trace,
                          const messaging::Message& message, const messaging::DLQReason& reason);

  ConsumerSettings settings_;
  Manager* manager_;
  std::string vhost_, tenant_, queue_;
  mutable std::mutex mu_;  // guards conn_, receiver_ and closed_; Open holds it while opening
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<Receiver> receiver_;
  bool closed_ = false;
};

struct MultiConsumerOptions {
  std::optional<log::Logger> Logger;
  std::shared_ptr<rabbitmq::Manager> Manager;
  std::string Queue;
  std::optional<std::string> DlqExchange;
  std::int64_t Prefetch = 0;
  std::shared_ptr<tenants::Monitor> TenantsMonitor;
  // Waits before trying a failed tenant again: the first, doubled up to the last.
  std::chrono::milliseconds RetryFirst{1000};
  std::chrono::milliseconds RetryMax{60000};
};

class RabbitMultiConsumer : public messaging::MessageConsumer {
 public:
  ~RabbitMultiConsumer() override;  // ends the tenant routine and closes the fan-in
  hx::Result<messaging::Delivery> Consume(std::stop_token stop) override {
    return fan_in_->Consume(stop);
  }
  void Close() override { fan_in_->Close(); }
  const std::string& Id() const { return id_; }
  std::int64_t Count() const { return fan_in_->Count(); }

 private:
  friend hx::Result<std::shared_ptr<RabbitMultiConsumer>> NewMultiConsumer(
      std::stop_token stop, const MultiConsumerOptions* options);
  RabbitMultiConsumer() = default;
  void Routine(std::stop_token stop);
  hx::Status IncludeConsumerForTenant(std::stop_token stop, const std::string& tenant);

  std::string id_;
  log::Logger logger_;
  MultiConsumerOptions options_;
  // Tenants whose consumer failed in the fan-in (its pipe tasks add, the routine takes); before
  // fan_in_, so that they outlive its pipe tasks.
  std::mutex failed_mu_;
  std::vector<std::string> failed_;
  std::unique_ptr<messaging::MultiConsumer> fan_in_;
  std::jthread routine_;
};

hx::Result<std::shared_ptr<RabbitMultiConsumer>> NewMultiConsumer(
    std::stop_token stop, const MultiConsumerOptions* options);

// Re-publishes delayed messages to their queue in their tenant's virtual host.
class Publisher : public messaging::Publisher {
 public:
  explicit Publisher(std::shared_ptr<Manager> manager) : manager_(std::move(manager)) {}
  ~Publisher() override { Close(); }
  void Close() override;
  hx::Status Publish(std::stop_token stop, const messaging::ScheduledMessage& message) override;
  std::size_t Cached() const;

 private:
  struct Entry {
    std::shared_ptr<Connection> conn;
    std::shared_ptr<Sender> sender;
  };
  hx::Result<std::shared_ptr<Sender>> GetPublisher(std::stop_token stop, const std::string& tenant,
                                                   const std::string& queue);
  void DropPublisher(const std::string& tenant, const std::string& queue);

  std::shared_ptr<Manager> manager_;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Entry> cache_;
};

class Queue : public messaging::Queue {
 public:
  hx::Result<messaging::QueueInfo> Info(std::stop_token stop) override;
  hx::Status Purge(std::stop_token stop) override;

 private:
  friend std::shared_ptr<Queue> NewQueue(const std::string& tenant, const std::string& name,
                                         std::shared_ptr<AmqpManager> manager);
  std::shared_ptr<AmqpManager> manager_;
  std::string vhost_, name_;
};

std::shared_ptr<Queue> NewQueue(const std::string& tenant, const std::string& name,
                                std::shared_ptr<AmqpManager> manager);

}  // namespace hx::orchestrator::rabbitmq
