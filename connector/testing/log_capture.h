// connector/testing/log_capture.h: a POCO channel that keeps the log lines of a test.
//
//   LogCapture log;                       // on the root logger and every logger below it
//   ... code under test ...
//   EXPECT_TRUE(log.contains("Harbex::HXConnector::getServerStatus : Caught Exception"));
//
// While it lives, every logger (those made before it included) writes into it at every
// priority; the destructor puts the earlier channels and levels back.
// Thread-safety: lines may be written from any thread; the readers take a snapshot.
#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Message.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Harbex::testing {

struct LogLine {
  std::string logger;
  Poco::Message::Priority priority;
  std::string text;
};

class CaptureChannel : public Poco::Channel {
 public:
  void log(const Poco::Message& msg) override;
  std::vector<LogLine> lines() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<LogLine> lines_;  // guarded by mu_
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const { return channel_->lines(); }
  std::vector<std::string> texts() const;
  // Whether a line holds `part`, at `priority` when one is given.
  bool contains(const std::string& part) const;
  bool contains(const std::string& part, Poco::Message::Priority priority) const;
  // The number of lines that equal `text`.
  int count(const std::string& text) const;
  void clear() { channel_->clear(); }

 private:
  Poco::AutoPtr<CaptureChannel> channel_;
  std::map<std::string, std::pair<Poco::AutoPtr<Poco::Channel>, int>> saved_;
};

}  // namespace Harbex::testing
