// panel/testing/log_capture.h: records what the panel logs while it lives.
//
// LogCapture puts a recording channel on the root logger and the "HxPanel" logger at trace
// level, and a null channel back when it goes. Lines() gives "<priority letter>: <text>".
// Thread-safety: one test thread.
#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/NullChannel.h>

#include <string>
#include <vector>

#include "panel/panel_log.h"

namespace Nelvor::Sync::testing {

class LogCapture {
 public:
  LogCapture() : channel_(new Recorder) {
    for (Poco::Logger* logger : {&Poco::Logger::root(), &PanelLogger()}) {
      logger->setChannel(channel_);
      logger->setLevel(Poco::Message::PRIO_TRACE);
    }
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    Poco::AutoPtr<Poco::NullChannel> null(new Poco::NullChannel);
    for (Poco::Logger* logger : {&Poco::Logger::root(), &PanelLogger()}) logger->setChannel(null);
  }
  const std::vector<std::string>& Lines() const { return channel_->lines; }

 private:
  class Recorder final : public Poco::Channel {
   public:
    void log(const Poco::Message& message) override {
      static constexpr char kLetters[] = " FCEWNIDT";
      lines.push_back(std::string(1, kLetters[message.getPriority()]) + ": " +
                      message.getText());
    }
    std::vector<std::string> lines;
  };
  Poco::AutoPtr<Recorder> channel_;
};

}  // namespace Nelvor::Sync::testing
