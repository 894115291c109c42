// os/testing/processes_under.cpp: the program of a process is read from /proc/<pid>/exe.
#include "os/testing/processes_under.h"

#include <unistd.h>

#include <filesystem>
#include <string_view>

namespace hx::os::testing {

// The folder is resolved because /proc/<pid>/exe shows a resolved path. The trailing "/" keeps
// /tmp/ab/x from counting as below /tmp/a. canonical throws when the folder does not exist.
ProcessesUnder::ProcessesUnder(const std::string& folder, ProcessTable& table)
    : folder_(std::filesystem::canonical(folder).string() + "/"), table_(table) {}

ProcessesUnder::Place ProcessesUnder::PlaceOf(int pid) const {
  char buf[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0) return Place::kUnknown;
  // readlink writes no terminating null, so the length must come from its result.
  std::string_view exe(buf, static_cast<std::size_t>(n));
  return exe.starts_with(folder_) ? Place::kUnder : Place::kElsewhere;
}

hx::Result<std::vector<ProcessEntry>> ProcessesUnder::Snapshot() {
  auto all = table_.Snapshot();
  if (!all) return all;
  std::vector<ProcessEntry> mine;
  for (ProcessEntry& entry : *all) {
    if (PlaceOf(entry.pid) == Place::kUnder) mine.push_back(std::move(entry));
  }
  return mine;
}

hx::Status ProcessesUnder::Kill(int pid) {
  // Ids below 1 name no single process, so they skip the lookup and the other table answers for
  // them.
  if (pid >= 1 && PlaceOf(pid) == Place::kElsewhere) {
    return hx::Fail(hx::kNotFound,
                    "kill " + std::to_string(pid) + ": its program is not below " + folder_);
  }
  return table_.Kill(pid);
}

}  // namespace hx::os::testing
