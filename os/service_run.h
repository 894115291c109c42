// os/service_run.h: the text of the record the POSIX state folder keeps of a started service, one
// line: "<pid> <start time> <boot id> <stopping 0|1>". Plain text, read and written alike everywhere.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace hx::os {

// What the state folder keeps of a started service: its process and whether it was told to stop.
struct ServiceRun {
  pid_t pid = 0;
  std::uint64_t start_time = 0;  // clock ticks after boot, as /proc/<pid>/stat says
  std::string boot_id;
  bool stopping = false;
};

std::string FormatServiceRun(const ServiceRun& run);
// The run a record holds; none when the text is not a record.
std::optional<ServiceRun> ParseServiceRun(const std::string& text);

}  // namespace hx::os
