// messenger/internal/logging.h: the messenger's log calls, one line each.
#pragma once

#include <string>
#include <vector>

#include "pkg/log/log.h"

namespace hx::messenger::logging {

// Attributes keep their type: integers are written as JSON numbers, texts as strings.
using Attrs = std::vector<hx::log::Attr>;

void Debug(const std::string& msg, const Attrs& attrs);
void Info(const std::string& msg, const Attrs& attrs);
void Warn(const std::string& msg, const Attrs& attrs);
void Error(const std::string& msg, const Attrs& attrs);

}  // namespace hx::messenger::logging
