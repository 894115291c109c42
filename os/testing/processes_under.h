// os/testing/processes_under.h: the machine's process table as one test sees it.
//
// ProcessesUnder answers from another table (the OS layer's by default), but lists only the
// processes whose program file lies below one folder, such as a test's install root where it
// placed its stand-in programs. A test that looks processes up by image name then finds its own
// programs only, never another test's (or another checkout's) programs of the same names, and
// its kills end none of theirs: Kill of a process whose program lies elsewhere fails with
// kNotFound, as for a process that is not there. A process whose program cannot be read (ended,
// a zombie, or of another user) is not listed; its kill goes to the other table.
//
// Thread-safety: any thread, as the table it answers from.
#pragma once

#include <string>
#include <vector>

#include "os/process_table.h"

namespace hx::os::testing {

class ProcessesUnder final : public ProcessTable {
 public:
  // `folder` must exist; the table must outlive this one.
  explicit ProcessesUnder(const std::string& folder, ProcessTable& table = DefaultProcessTable());

  hx::Result<std::vector<ProcessEntry>> Snapshot() override;
  hx::Status Kill(int pid) override;

 private:
  enum class Place { kUnder, kElsewhere, kUnknown };
  Place PlaceOf(int pid) const;

  std::string folder_;  // canonical, with a trailing "/"
  ProcessTable& table_;
};

}  // namespace hx::os::testing
