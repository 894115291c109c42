/*
 * Turns a run into one line of four space-separated fields and reads it back in the same order, so
 * the two functions must change together.
 */
#include "os/service_run.h"

#include <sstream>

namespace hx::os {

std::string FormatServiceRun(const ServiceRun& run) {
  return std::to_string(run.pid) + " " + std::to_string(run.start_time) + " " + run.boot_id + " " +
         (run.stopping ? "1" : "0") + "\n";
}

std::optional<ServiceRun> ParseServiceRun(const std::string& text) {
  std::istringstream in(text);
  ServiceRun run;
  int stopping = 0;
  if (!(in >> run.pid >> run.start_time >> run.boot_id >> stopping)) return std::nullopt;
  run.stopping = stopping != 0;
  return run;
}

}  // namespace hx::os
