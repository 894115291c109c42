#include "messenger/internal/logging.h"

#include <iostream>
#include <mutex>

namespace hx::messenger::logging {
namespace {

void Write(const char* level, const std::string& msg, const Attrs& attrs) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::clog << level << " " << msg;
  for (const auto& [k, v] : attrs) std::clog << " " << k << "=" << v;
  std::clog << "\n";
}

}  // namespace

void Debug(const std::string&, const Attrs&) {}
void Info(const std::string& msg, const Attrs& attrs) { Write("INFO", msg, attrs); }
void Warn(const std::string& msg, const Attrs& attrs) { Write("WARN", msg, attrs); }
void Error(const std::string& msg, const Attrs& attrs) { Write("ERROR", msg, attrs); }

}  // namespace hx::messenger::logging
