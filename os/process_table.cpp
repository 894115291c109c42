// os/process_table.cpp: the parts of the process table that are the same on every platform.
#include "os/process_table.h"

#include "os/program_names.h"

namespace hx::os {

std::optional<int> FindImage(const std::vector<ProcessEntry>& snapshot,
                             std::string_view image_name) {
  const std::string wanted = NativeProgramName(image_name);
  for (const auto& entry : snapshot) {
    if (entry.image_name == wanted) return entry.pid;
  }
  return std::nullopt;
}

}  // namespace hx::os
