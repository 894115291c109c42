#include "orchestrator/messaging/rabbitmq/rabbitmq.h"

#include <chrono>

#include "orchestrator/tenants/http_client.h"
#include "orchestrator/utils/uuid.h"

namespace hx::orchestrator::rabbitmq {

const std::error_code kPublishFailed = hx::Sentinel("failed to publish the message");

namespace {

hx::Status OutcomeStatus(hx::Result<Outcome> outcome, const std::string& reject_text) {
  if (!outcome) return hx::Fail(outcome.error());
  if (*outcome == Outcome::kAccepted) return {};
  if (*outcome == Outcome::kRejected)
    return hx::Fail(hx::join({hx::Error(kPublishFailed, "failed to publish the message"),
                              hx::Error(reject_text.empty() ? "message rejected" : reject_text)}));
  return hx::Fail(kPublishFailed, "failed to publish the message");
}

}  // namespace

// ---- manager ----

AmqpManager::AmqpManager(std::string addr, ManagementApi api, ReconnectPolicy policy)
    : addr_(std::move(addr)), api_(std::move(api)), policy_(policy) {}

hx::Status AmqpManager::Close() {
  std::lock_guard lock(lock_);
  closed_ = true;
  for (auto& [_, conns] : envs_)
    for (auto& w : conns)
      if (auto c = w.lock()) c->Close();
  envs_.clear();
  return {};
}

hx::Result<std::shared_ptr<Connection>> AmqpManager::Connect(std::stop_token stop,
                                                             const std::string& vhost) {
  std::lock_guard lock(lock_);
  if (closed_) return hx::Fail(hx::kClosed, "the connection manager is closed");
  auto url = http::JoinUrl(addr_, http::EscapePathSegment(vhost));
  if (!url) return hx::Fail(url.error());
  bool made = !envs_.contains(vhost);
  auto conn = OpenConnection(stop, addr_, vhost, policy_);
  if (!conn) {
    if (made) envs_.erase(vhost);
    return conn;
  }
  auto& conns = envs_[vhost];
  std::erase_if(conns, [](const auto& w) { return w.expired(); });
  conns.push_back(*conn);
  return conn;
}

void ManagementSession::Close() {
  if (client_) client_->Close();
  if (conn_) conn_->Close();
  client_.reset();
  conn_.reset();
}

hx::Result<std::unique_ptr<ManagementSession>> AmqpManager::GetManagement(
    std::stop_token stop, const std::string& vhost) {
  auto conn = Connect({}, vhost);
  if (!conn) return hx::Fail(conn.error());
  std::shared_ptr<ManagementClient> client;
  if ((*conn)->Generation() == BrokerGeneration::kNative) {
    auto node = OpenNodeManagement(stop, **conn);
    if (!node) {
      (*conn)->Close();
      return hx::Fail(node.error());
    }
    client = *node;
  } else {
    client = NewHttpManagement(api_, vhost);
  }
  return std::make_unique<ManagementSession>(std::move(client), std::move(*conn));
}

hx::Result<messaging::QueueInfo> AmqpManager::QueueInfo(const std::string& vhost,
                                                        const std::string& queue) {
  auto mgmt = GetManagement({}, vhost);
  if (!mgmt) return hx::Fail(mgmt.error());
  auto info = (*mgmt)->Client().QueueInfo({}, queue);
  (*mgmt)->Close();
  return info;
}

// ---- consumed message ----

RabbitMessage::RabbitMessage(IncomingMessage in, std::string id, std::string tenant,
                             std::string queue, SettleFn settle, PublishFn publish_to_dlq)
    : in_(std::move(in)),
      id_(std::move(id)),
      tenant_(std::move(tenant)),
      queue_(std::move(queue)),
      settle_(std::move(settle)),
      publish_to_dlq_(std::move(publish_to_dlq)) {}

hx::Status RabbitMessage::Settle(Settlement how) {
  {
    std::lock_guard lock(mu_);
    if (settled_) return hx::Fail(hx::kClosed, "the message was already settled");
    settled_ = true;
  }
  return settle_(how);
}

std::string RabbitMessage::Topic() const {
  if (in_.publisher_topic) return *in_.publisher_topic;
  if (in_.routing_key) return *in_.routing_key;
  return "unknown";
}

hx::Result<std::int64_t> RabbitMessage::NotBefore() const {
  switch (in_.not_before.kind) {
    case NotBeforeValue::Kind::kAbsent:
      return hx::Fail(hx::kNotFound, "message does not contain an 'x-not-before' annotation");
    case NotBeforeValue::Kind::kUnsupported:
      return hx::Fail(hx::kInvalidArgument, "'x-not-before' annotation has an unsupported type");
    case NotBeforeValue::Kind::kInteger: break;
  }
  return in_.not_before.value;
}

hx::Status RabbitMessage::SendToDLQ(const messaging::DLQReason& reason) {
  if (!publish_to_dlq_) return {};
  messaging::SimpleMessage m(in_.data.value_or(""), Topic());
  return publish_to_dlq_(m, reason);
}

// ---- consumer ----

ConsumerOption WithLogger(log::Logger logger) {
  return [logger](ConsumerSettings& s) { s.logger = logger; };
}
ConsumerOption WithPrefetch(std::int64_t n) {
  return [n](ConsumerSettings& s) {
    if (n > 0) s.initial_credits = static_cast<std::int32_t>(n);
  };
}
ConsumerOption WithDLQ(std::string exchange) {
  return [exchange](ConsumerSettings& s) { s.dlq_exchange = exchange; };
}

hx::Result<std::shared_ptr<Consumer>> Consumer::New(std::stop_token stop, Manager& manager,
                                                    const std::string& vhost,
                                                    const std::string& queue,
                                                    std::vector<ConsumerOption> options) {
  ConsumerSettings settings;
  settings.logger = log::Default();
  for (auto& o : options) o(settings);
  std::shared_ptr<Consumer> c(
      new Consumer(std::move(settings), manager, vhost, TenantFromVHost(vhost), queue));
  if (auto st = c->Open(stop, nullptr); !st) return hx::Fail(st.error());
  return c;
}

Consumer::~Consumer() { Close(); }

hx::Status Consumer::Open(std::stop_token stop, const std::shared_ptr<Receiver>& given_up) {
  std::lock_guard lock(mu_);
  if (closed_) return hx::Fail(hx::kClosed, "the consumer is closed");
  if (receiver_ != given_up) return {};
  auto conn = manager_->Connect(stop, vhost_);
  if (!conn) return hx::Fail(conn.error());
  auto receiver = (*conn)->OpenReceiver(stop, QueueAddress((*conn)->Generation(), queue_),
                                        settings_.initial_credits);
  if (!receiver) {
    (*conn)->Close();
    return hx::Fail(receiver.error());
  }
  if (conn_) conn_->Close();
  conn_ = *conn;
  receiver_ = *receiver;
  return {};
}

std::pair<std::shared_ptr<Connection>, std::shared_ptr<Receiver>> Consumer::Current() const {
  std::lock_guard lock(mu_);
  return {conn_, receiver_};
}

hx::Result<messaging::Delivery> Consumer::Consume(std::stop_token stop) {
  settings_.logger.Debug("Waiting for new message");
  auto receiver_now = Current().second;
  auto in = receiver_now->Receive(stop);
  if (!in && hx::is(in.error(), hx::kClosed)) {
    // The connection was given up (or the consumer closed, which Open refuses).
    if (Open(stop, receiver_now)) {
      settings_.logger.Info("Consumer connection to vhost " + vhost_ + " opened anew",
                            {log::A("reason", in.error().message())});
      receiver_now = Current().second;
      in = receiver_now->Receive(stop);
    }
  }
  if (!in) return hx::Fail(in.error());
  std::string id = "urn:uuid:" + NewUuidV7();
  if (in->message_id) {
    settings_.logger.Debug("Received message with a predefined ID");
    id = *in->message_id;
  }
  std::weak_ptr<Receiver> receiver = receiver_now;
  std::uint64_t tag = in->tag;
  RabbitMessage::SettleFn settle = [receiver, tag](Settlement how) -> hx::Status {
    auto r = receiver.lock();
    if (!r) return hx::Fail(hx::kClosed, "the consumer is closed");
    return r->Settle(tag, how);
  };
  RabbitMessage::PublishFn publish;
  if (settings_.dlq_exchange) {
    std::string trace = in->trace.value_or("");
    std::weak_ptr<Consumer> self = weak_from_this();
    publish = [self, id, trace](const messaging::Message& m,
                                const messaging::DLQReason& reason) -> hx::Status {
      auto c = self.lock();
      if (!c) return hx::Fail(hx::kClosed, "the consumer is closed");
      return c->PublishToDLQ(id, trace, m, reason);
    };
  }
  return std::make_shared<RabbitMessage>(std::move(*in), id, tenant_, queue_, std::move(settle),
                                         std::move(publish));
}

hx::Status Consumer::PublishToDLQ(const std::string& id, const std::string& trace,
                                  const messaging::Message& message,
                                  const messaging::DLQReason& reason) {
  auto logger = settings_.logger.With(
      {log::A("message-id", id), log::A("trace", trace), log::A("dlq-reason", reason.Reason)});
  logger.Info("Sending failed message to DLQ", {log::A("dlq-details", reason.Details)});
  if (!settings_.dlq_exchange) return {};
  auto conn = Current().first;
  auto sender = conn->OpenSender(
      {}, ExchangeAddress(conn->Generation(), *settings_.dlq_exchange, message.Topic()));
  if (!sender) return hx::Fail(sender.error());
  logger.Debug("Publishing message to DLQ");
  OutgoingMessage out;
  out.message_id = id;
  out.data = message.Data();
  out.annotations["x-trace-chain"] = trace;
  out.annotations["x-dlq-reason"] = reason.Reason;
  if (auto details = TruncateDLQDetails(reason.Details); !details.empty())
    out.annotations["x-dlq-details"] = details;
  std::string reject_text;
  auto st = OutcomeStatus((*sender)->Send({}, out, &reject_text), reject_text);
  (*sender)->Close();
  if (st) logger.Debug("Message successfully published to DLQ");
  return st;
}

void Consumer::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (receiver_) receiver_->Close();
  if (conn_) conn_->Close();
}

// ---- multi consumer ----

hx::Result<std::shared_ptr<RabbitMultiConsumer>> NewMultiConsumer(
    std::stop_token stop, const MultiConsumerOptions* options) {
  if (options == nullptr) return hx::Fail(hx::kInvalidArgument, "must provide a non-nil options");
  if (!options->TenantsMonitor)
    return hx::Fail(hx::kInvalidArgument, "must provide a valid tenants monitor");
  if (!options->Manager) return hx::Fail(hx::kInvalidArgument, "must provide a valid manager");
  std::shared_ptr<RabbitMultiConsumer> mc(new RabbitMultiConsumer());
  mc->id_ = NewUuid();
  mc->options_ = *options;
  mc->logger_ = options->Logger.value_or(log::Default()).With({log::A("multi-consumer-id", mc->id_)});
  mc->fan_in_ = std::make_unique<messaging::MultiConsumer>(mc->logger_);
  RabbitMultiConsumer* raw = mc.get();
  mc->routine_ = std::jthread([raw, stop](std::stop_token own) {
    std::stop_source both;
    std::stop_callback a(stop, [&] { both.request_stop(); });
    std::stop_callback b(own, [&] { both.request_stop(); });
    raw->Routine(both.get_token());
  });
  return mc;
}

RabbitMultiConsumer::~RabbitMultiConsumer() {
  routine_.request_stop();
  if (routine_.joinable()) routine_.join();
  if (fan_in_) fan_in_->Close();
}

void RabbitMultiConsumer::Routine(std::stop_token stop) {
  logger_.Info("VHost list update routine started");
  auto actions = options_.TenantsMonitor->Subscribe(id_);
  // Tenants whose consumer could not be made: when to try again and the wait after that.
  struct Retry {
    std::chrono::steady_clock::time_point at;
    std::chrono::milliseconds wait;
  };
  std::map<std::string, Retry> retries;
  auto include = [&](const std::string& tenant, std::chrono::milliseconds wait) {
    if (auto st = IncludeConsumerForTenant(stop, tenant); !st) {
      if (stop.stop_requested()) return;
      logger_.Error("Failed to include consumer for new tenant",
                    {log::A("error", st.error()), log::A("tenant", tenant)});
      retries[tenant] = Retry{std::chrono::steady_clock::now() + wait,
                              std::min(wait * 2, options_.RetryMax)};
    } else {
      retries.erase(tenant);
    }
  };
  // Tenants the monitor announced as removed: a failed consumer of theirs is not made again.
  std::set<std::string> removed;
  while (true) {
    // Failed consumers are looked for at least every RetryFirst.
    Deadline deadline = std::chrono::steady_clock::now() + options_.RetryFirst;
    for (const auto& [_, r] : retries)
      if (r.at < *deadline) deadline = r.at;
    tenants::ActionPtr action;
    auto st = actions->Recv(action, {stop}, deadline);
    if (st == ChanStatus::kStopped) {
      logger_.Info("Stopping VHost list update routine due to context");
      break;
    }
    if (st == ChanStatus::kClosed || (st == ChanStatus::kOk && !action)) {
      logger_.Info("Tenant channel closed, stopping VHost list update routine");
      break;
    }
    if (st == ChanStatus::kTimeout) {
      auto now = std::chrono::steady_clock::now();
      std::vector<std::string> failed;
      {
        std::lock_guard lock(failed_mu_);
        failed.swap(failed_);
      }
      for (const auto& t : failed) {
        if (removed.contains(t) || retries.contains(t)) continue;
        logger_.Warn("Consumer of tenant failed, including it again", {log::A("tenant", t)});
        retries[t] = Retry{now, options_.RetryFirst};
      }
      std::vector<std::pair<std::string, std::chrono::milliseconds>> due;
      for (const auto& [t, r] : retries)
        if (r.at <= now) due.emplace_back(t, r.wait);
      for (const auto& [t, wait] : due) include(t, wait);
      continue;
    }
    if (action->Type == tenants::ActionType::kDiscovered) {
      removed.erase(action->Tenant);
      include(action->Tenant, options_.RetryFirst);
    } else {
      retries.erase(action->Tenant);  // a removed tenant is not tried again
      removed.insert(action->Tenant);
    }
  }
  options_.TenantsMonitor->Unsubscribe(id_);
  logger_.Info("VHost list update routine stopped");
}

hx::Status RabbitMultiConsumer::IncludeConsumerForTenant(std::stop_token stop,
                                                         const std::string& tenant) {
  std::string vhost = tenants::GetVHostFromTenant(tenant);
  std::vector<ConsumerOption> opts{WithLogger(logger_), WithPrefetch(options_.Prefetch)};
  if (options_.DlqExchange) {
    logger_.Info("DLQ detected for vHost queue",
                 {log::A("vhost", vhost), log::A("dlq", *options_.DlqExchange)});
    opts.push_back(WithDLQ(*options_.DlqExchange));
  }
  logger_.Debug("Creating new single consumer for new vHost",
                {log::A("vhost", vhost), log::A("queue", options_.Queue)});
  auto consumer = Consumer::New(stop, *options_.Manager, vhost, options_.Queue, std::move(opts));
  if (!consumer)
    return hx::Fail(hx::join(consumer.error(), "failed to create single consumer for multi consumer"));
  auto failed = [this, tenant](const hx::Error&) {
    std::lock_guard lock(failed_mu_);
    failed_.push_back(tenant);
  };
  if (auto st = fan_in_->AddConsumer(stop, *consumer, failed); !st) {
    (*consumer)->Close();
    return hx::Fail(hx::join(st.error(), "failed to add single consumer to multi consumer"));
  }
  return {};
}

// ---- publisher ----

hx::Result<std::shared_ptr<Sender>> Publisher::GetPublisher(std::stop_token stop,
                                                            const std::string& tenant,
                                                            const std::string& queue) {
  std::lock_guard lock(mu_);
  auto key = std::make_pair(tenant, queue);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second.sender;
  auto conn = manager_->Connect(stop, tenants::GetVHostFromTenant(tenant));
  if (!conn) return hx::Fail(conn.error());
  auto sender = (*conn)->OpenSender(stop, QueueAddress((*conn)->Generation(), queue));
  if (!sender) {
    (*conn)->Close();
    return hx::Fail(sender.error());
  }
  cache_[key] = Entry{*conn, *sender};
  return sender;
}

void Publisher::DropPublisher(const std::string& tenant, const std::string& queue) {
  std::lock_guard lock(mu_);
  auto it = cache_.find({tenant, queue});
  if (it == cache_.end()) return;
  it->second.sender->Close();
  it->second.conn->Close();
  cache_.erase(it);
}

std::size_t Publisher::Cached() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

hx::Status Publisher::Publish(std::stop_token stop, const messaging::ScheduledMessage& message) {
  auto sender = GetPublisher(stop, message.Tenant, message.Queue);
  if (!sender) return hx::Fail(sender.error());
  OutgoingMessage out;
  out.message_id = message.MessageId;
  out.data = message.Data.value_or("");
  out.annotations["x-queue-publisher-topic"] = message.Topic;
  out.annotations["x-trace-chain"] = message.Trace;
  std::string reject_text;
  auto outcome = (*sender)->Send(stop, out, &reject_text);
  if (!outcome) {
    DropPublisher(message.Tenant, message.Queue);
    return hx::Fail(outcome.error());
  }
  return OutcomeStatus(outcome, reject_text);
}

void Publisher::Close() {
  std::lock_guard lock(mu_);
  for (auto& [_, e] : cache_) {
    e.sender->Close();
    e.conn->Close();
  }
  cache_.clear();
}

// ---- queue ----

std::shared_ptr<Queue> NewQueue(const std::string& tenant, const std::string& name,
                                std::shared_ptr<AmqpManager> manager) {
  auto q = std::shared_ptr<Queue>(new Queue());
  q->manager_ = std::move(manager);
  q->vhost_ = tenants::GetVHostFromTenant(tenant);
  q->name_ = name;
  return q;
}

hx::Result<messaging::QueueInfo> Queue::Info(std::stop_token stop) {
  auto mgmt = manager_->GetManagement(stop, vhost_);
  if (!mgmt) return hx::Fail(hx::join(mgmt.error(), "failed to get RabbitMQ management"));
  auto info = (*mgmt)->Client().QueueInfo(stop, name_);
  (*mgmt)->Close();
  if (!info) return hx::Fail(hx::join(info.error(), "failed to get load queue info"));
  return info;
}

hx::Status Queue::Purge(std::stop_token stop) {
  auto mgmt = manager_->GetManagement(stop, vhost_);
  if (!mgmt) return hx::Fail(mgmt.error());
  auto amount = (*mgmt)->Client().Purge(stop, name_);
  (*mgmt)->Close();
  if (!amount) return hx::Fail(hx::join(amount.error(), "failed to purge queue"));
  log::Default().Info("Purged queue", {log::A("queue", name_), log::A("amount", *amount)});
  return {};
}

}  // namespace hx::orchestrator::rabbitmq
