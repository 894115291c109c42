// scanner/networker/testing/log_lines.h: a log writer that keeps every record, for tests
// that look for a log line.
//
//   auto lines = std::make_shared<LogLines>();
//   hx::log::Logger log(hx::log::Level::kDebug, {lines});
//   ... lines->With({"[Dispatcher] failed to deliver", addr}) ...
//
// Thread-safety: the logger may write from any thread; the accessors lock.
#pragma once

#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/log/log.h"

namespace hx::scanner::networker::testing {

class LogLines final : public hx::log::Writer {
 public:
  hx::Status Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(record);
    return {};
  }
  // True once a record holds every one of `parts`.
  bool Has(std::initializer_list<std::string_view> parts) const { return !With(parts).empty(); }
  // The records that hold every one of `parts`.
  std::vector<std::string> With(std::initializer_list<std::string_view> parts) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      bool all = true;
      for (auto part : parts) all = all && line.find(part) != std::string::npos;
      if (all) out.push_back(line);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace hx::scanner::networker::testing
