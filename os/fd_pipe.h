// os/fd_pipe.h: a pipe between two C runtime descriptors of this process.
//
// OpenPipe fills ends[0] (read) and ends[1] (write). Neither end is inherited by programs this
// process starts: a launch hands an end on explicitly (process_launcher.h, StdStream::Fd). The
// caller owns both descriptors and closes them with close().
//
// Windows: _pipe, binary, not inheritable, 64 KiB. POSIX: pipe2 with O_CLOEXEC.
//
// Errors: kLimitReached when the process has no descriptors left; the system's error otherwise.
// Thread-safety: any thread.
#pragma once

#include "pkg/errors/error.h"

namespace hx::os {

hx::Status OpenPipe(int ends[2]);

}  // namespace hx::os
