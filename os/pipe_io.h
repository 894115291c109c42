// os/pipe_io.h: reading a child's output pipe with a deadline, and pipe ends kept from children.
//
// A pipe end is the native handle that the system (and Poco::Pipe) hands out: a descriptor on
// Linux, a HANDLE on Windows, carried as std::intptr_t.
//
// ReadPipeUntil() appends what arrives on the read end `end` to `text` until every writer has
// closed the pipe (true) or `deadline` passes first (false, with what arrived so far in `text`).
// KeepFromChildren() makes `end` one that children started later do not inherit (close-on-exec
// on Linux, not inheritable on Windows); the launcher gives a child the copies it asks for.
//
// Errors: kIO when the pipe cannot be read or its end changed.
// Thread-safety: stateless; any thread, one reader per pipe end.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "pkg/errors/error.h"

namespace hx::os {

hx::Result<bool> ReadPipeUntil(std::intptr_t end, std::string& text,
                               std::chrono::steady_clock::time_point deadline);

hx::Status KeepFromChildren(std::intptr_t end);

}  // namespace hx::os
