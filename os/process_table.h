// os/process_table.h: the processes that run on this machine, by image name, and their ending.
//
// Snapshot() lists the running processes with their ids and image names, in ascending order of
// id; each call reads the system again. The image name is the file name of the program the
// process runs (on POSIX the last name of /proc/<pid>/exe, " (deleted)" left out, else the
// first word of its command line, which is all that a process of another user shows), so a
// script's image name is its interpreter's. A process that has ended but was not yet reaped (a
// zombie) is not listed, and neither are the kernel's own threads, which have no program.
//
// Kill() ends a process at once (on POSIX with SIGKILL). Errors: kNotFound when no process has
// that id any more, kPermissionDenied when this process may not end it, kInvalidArgument for an
// id below 1; a zombie counts as ended and Kill succeeds on it.
//
// FindImage() looks up the first entry of a snapshot whose image name is exactly (case
// included) the given one after NativeProgramName (program_names.h), so the Windows file names
// of this system's programs find their processes here.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace hx::os {

struct ProcessEntry {
  int pid = 0;
  std::string image_name;

  friend bool operator==(const ProcessEntry&, const ProcessEntry&) = default;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // The running processes (see above); an error only when the table cannot be read at all.
  virtual hx::Result<std::vector<ProcessEntry>> Snapshot() = 0;
  // Ends process `pid` (see above).
  virtual hx::Status Kill(int pid) = 0;
};

// The process-wide instance of this platform.
ProcessTable& DefaultProcessTable();

// The id of the first entry whose image name is `image_name` (a Windows file name is mapped by
// NativeProgramName first); empty when none is.
std::optional<int> FindImage(const std::vector<ProcessEntry>& snapshot,
                             std::string_view image_name);

}  // namespace hx::os
