// ntfshelper/testing/log_capture.h: collects the lines the helper's named loggers write, for
// tests that check the log texts.
#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <mutex>
#include <string>
#include <vector>

namespace hx::ntfs::testing {

class LogCapture {
 public:
  // Every logger (the root logger and every named one) writes into this capture while it lives.
  LogCapture() : channel_(new Collector) {
    Poco::Logger::root();  // the root exists first, so that the change reaches it
    Poco::Logger::setChannel("", channel_);
    Poco::Logger::setLevel("", Poco::Message::PRIO_TRACE);
  }
  ~LogCapture() { Poco::Logger::setChannel("", nullptr); }

  std::vector<std::string> lines() const { return channel_->lines(); }
  // True when some line begins with `prefix`.
  bool has(const std::string& prefix) const {
    for (const auto& line : lines()) {
      if (line.starts_with(prefix)) return true;
    }
    return false;
  }
  int count(const std::string& prefix) const {
    int n = 0;
    for (const auto& line : lines()) n += line.starts_with(prefix) ? 1 : 0;
    return n;
  }
  void clear() { channel_->clear(); }

 private:
  class Collector : public Poco::Channel {
   public:
    void log(const Poco::Message& msg) override {
      std::lock_guard guard(mu_);
      lines_.push_back(msg.getText());
    }
    std::vector<std::string> lines() const {
      std::lock_guard guard(mu_);
      return lines_;
    }
    void clear() {
      std::lock_guard guard(mu_);
      lines_.clear();
    }

   private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
  };
  Poco::AutoPtr<Collector> channel_;
};

}  // namespace hx::ntfs::testing
