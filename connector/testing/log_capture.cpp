#include "connector/testing/log_capture.h"

#include <Poco/Logger.h>

#include <algorithm>

namespace Harbex::testing {

void CaptureChannel::log(const Poco::Message& msg) {
  std::lock_guard lock(mu_);
  lines_.push_back({msg.getSource(), msg.getPriority(), msg.getText()});
}

std::vector<LogLine> CaptureChannel::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void CaptureChannel::clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

LogCapture::LogCapture() : channel_(new CaptureChannel) {
  std::vector<std::string> names;
  Poco::Logger::names(names);
  names.push_back("");
  for (const auto& name : names) {
    Poco::Logger& logger = Poco::Logger::get(name);
    saved_[name] = {Poco::AutoPtr<Poco::Channel>(logger.getChannel(), true), logger.getLevel()};
  }
  Poco::Logger::root().setChannel(channel_);
  Poco::Logger::root().setLevel(Poco::Message::PRIO_TRACE);
  Poco::Logger::setChannel("", channel_);
  Poco::Logger::setLevel("", Poco::Message::PRIO_TRACE);
}

LogCapture::~LogCapture() {
  for (auto& [name, saved] : saved_) {
    Poco::Logger& logger = Poco::Logger::get(name);
    logger.setChannel(saved.first);
    logger.setLevel(saved.second);
  }
}

std::vector<std::string> LogCapture::texts() const {
  std::vector<std::string> texts;
  for (const auto& line : lines()) texts.push_back(line.text);
  return texts;
}

bool LogCapture::contains(const std::string& part) const {
  const auto all = lines();
  return std::any_of(all.begin(), all.end(),
                     [&](const LogLine& l) { return l.text.find(part) != std::string::npos; });
}

bool LogCapture::contains(const std::string& part, Poco::Message::Priority priority) const {
  const auto all = lines();
  return std::any_of(all.begin(), all.end(), [&](const LogLine& l) {
    return l.priority == priority && l.text.find(part) != std::string::npos;
  });
}

int LogCapture::count(const std::string& text) const {
  const auto all = lines();
  return static_cast<int>(
      std::count_if(all.begin(), all.end(), [&](const LogLine& l) { return l.text == text; }));
}

}  // namespace Harbex::testing
