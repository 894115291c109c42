// messenger/internal/logging.h: the messenger's log calls, one line each.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace hx::messenger::logging {

using Attrs = std::vector<std::pair<std::string, std::string>>;

void Debug(const std::string& msg, const Attrs& attrs);
void Info(const std::string& msg, const Attrs& attrs);
void Warn(const std::string& msg, const Attrs& attrs);
void Error(const std::string& msg, const Attrs& attrs);

}  // namespace hx::messenger::logging
