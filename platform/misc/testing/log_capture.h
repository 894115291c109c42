// misc/testing/log_capture.h: collects the lines a named logger writes during a test.
#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace hx::testing {

class LogCapture {
 public:
  explicit LogCapture(const std::string& logger)
      : logger_(Poco::Logger::get(logger)),
        oldChannel_(logger_.getChannel()),
        oldLevel_(logger_.getLevel()),
        channel_(new Sink) {
    logger_.setChannel(channel_);
    logger_.setLevel(Poco::Message::PRIO_TRACE);
  }
  ~LogCapture() {
    logger_.setChannel(oldChannel_);
    logger_.setLevel(oldLevel_);
  }
  std::vector<std::string> Lines() const { return channel_->Lines(); }
  bool Contains(const std::string& text) const {
    const auto lines = Lines();
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }
  int Count(const std::string& text) const {
    const auto lines = Lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), text));
  }

 private:
  class Sink : public Poco::Channel {
   public:
    void log(const Poco::Message& msg) override {
      std::lock_guard lock(mutex_);
      lines_.push_back(msg.getText());
    }
    std::vector<std::string> Lines() const {
      std::lock_guard lock(mutex_);
      return lines_;
    }

   private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
  };

  Poco::Logger& logger_;
  Poco::Channel::Ptr oldChannel_;
  int oldLevel_;
  Poco::AutoPtr<Sink> channel_;
};

}  // namespace hx::testing
