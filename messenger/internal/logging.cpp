/*
 * Passes each message to the default logger at the level its function stands for. All four go
 * through Write, which asks for the default logger on every call instead of keeping one, and
 * attaches attributes only when there are some.
 */
#include "messenger/internal/logging.h"

#include "pkg/log/log.h"

namespace hx::messenger::logging {
namespace {

void Write(hx::log::Level level, const std::string& msg, const Attrs& attrs) {
  hx::log::Logger logger = hx::log::Default();
  if (attrs.empty()) {
    logger.Log(level, msg);
    return;
  }
  logger.With(attrs).Log(level, msg);
}

}  // namespace

void Debug(const std::string& msg, const Attrs& attrs) { Write(hx::log::Level::kDebug, msg, attrs); }
void Info(const std::string& msg, const Attrs& attrs) { Write(hx::log::Level::kInfo, msg, attrs); }
void Warn(const std::string& msg, const Attrs& attrs) { Write(hx::log::Level::kWarn, msg, attrs); }
void Error(const std::string& msg, const Attrs& attrs) { Write(hx::log::Level::kError, msg, attrs); }

}  // namespace hx::messenger::logging
