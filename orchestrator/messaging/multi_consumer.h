// orchestrator/messaging/multi_consumer.h: one message source over several.
//
// Each registered source gets a pipe task that takes its deliveries and hands them over, one at
// a time and without a buffer, to whichever Consume caller is waiting. A delivery that cannot be
// handed over because the source's stop token was stopped or the multi-consumer was closed is
// released (Nack) for redelivery. A source whose Consume fails is closed and removed; the others
// go on. Only Close stops the multi-consumer: with no source left (or none yet), Consume looks
// again every 2 seconds until a source is added, its token is stopped or Close is called.
// Thread-safety: every method may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "orchestrator/logger/logger.h"
#include "orchestrator/messaging/messaging.h"
#include "orchestrator/utils/chan.h"
#include "orchestrator/utils/safe_value.h"

namespace hx::orchestrator::messaging {

class MultiConsumer : public MessageConsumer {
 public:
  explicit MultiConsumer(log::Logger logger,
                         std::chrono::nanoseconds empty_poll = std::chrono::seconds(2));
  ~MultiConsumer() override;  // closes and waits for the pipe tasks

  // Registers a source; its pipe task runs until `stop` is stopped or the source fails. A
  // source that failed (not stopped, not closed) is reported to `on_failed`, on its pipe task.
  hx::Status AddConsumer(std::stop_token stop, std::shared_ptr<MessageConsumer> consumer,
                         std::function<void(const hx::Error&)> on_failed = {});
  hx::Result<Delivery> Consume(std::stop_token stop) override;
  void Close() override;
  // Registered sources still running.
  std::int64_t Count() const { return count_.Get(); }

 private:
  void Pipe(std::stop_token stop, std::shared_ptr<MessageConsumer> source, std::string id,
            const std::function<void(const hx::Error&)>& on_failed);
  // False when the source was no longer registered (closed meanwhile).
  bool RemoveFailed(const std::string& id);

  log::Logger logger_;
  const std::chrono::nanoseconds empty_poll_;
  std::mutex mu_;  // guards consumers_ and threads_
  std::map<std::string, std::shared_ptr<MessageConsumer>> consumers_;
  std::vector<std::jthread> threads_;
  SafeValue<std::int64_t> count_value_;
  SafeInt64 count_{&count_value_};
  Chan<Delivery> messages_{0};
  std::stop_source stop_signal_;
};

}  // namespace hx::orchestrator::messaging
