// system/testing_service.h: a service for tests that records what it receives.
#pragma once

#include <Poco/Delegate.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/system/dispatcher.h"

namespace Nelvor::System::testing {

// Registers with a dispatcher under the name it is given and keeps the messages delivered to it in
// order of arrival. The delivering thread appends under the mutex and signals, while a test thread
// blocks in waitFor or takes a copy of the list with received. Nothing arrives before startup, and
// what was recorded stays readable after shutdown.
class RecordingService : public Service {
 public:
  explicit RecordingService(std::string name) : name_(std::move(name)) {}
  bool init(const std::string&) override { return true; }
  const std::string& name() const override { return name_; }
  bool startup(MessageDispatcher* dispatcher) override {
    dispatcher_ = dispatcher;
    info_ = registerService(dispatcher, this);
    return info_ != nullptr;
  }
  bool shutdown() override {
    return dispatcher_ ? dispatcher_->unRegisterMessageHandler(this) : true;
  }
  void onMessage(const void*, std::shared_ptr<Data::Message>& message) override {
    // Runs before the message is recorded and outside the lock, so the handler may call
    // received(), and a counted message has already been through it.
    if (handler) handler(message);
    std::lock_guard lock(mutex_);
    received_.push_back(message);
    arrived_.notify_all();
  }
  // Waits until `count` messages have arrived (a generous bound guards against a hang).
  std::vector<std::shared_ptr<Data::Message>> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The count covers everything since construction, not since this call. A list shorter than
    // `count` means the time ran out.
    arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return received_.size() >= count; });
    return received_;
  }
  std::vector<std::shared_ptr<Data::Message>> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

  std::function<void(std::shared_ptr<Data::Message>&)> handler;

 private:
  std::string name_;
  MessageDispatcher* dispatcher_ = nullptr;
  std::shared_ptr<MessageEventInfo> info_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::shared_ptr<Data::Message>> received_;
};

}  // namespace Nelvor::System::testing
