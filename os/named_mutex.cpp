// os/named_mutex.cpp: the name rule, the same on every platform.
#include "os/named_mutex.h"

namespace hx::os {

hx::Status CheckMutexName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string_view::npos) {
    return hx::Fail(hx::kInvalidArgument, "invalid mutex name \"" + std::string(name) + "\"");
  }
  return {};
}

}  // namespace hx::os
