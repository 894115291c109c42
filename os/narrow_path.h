// os/narrow_path.h: a path in the form that a library opening files with the C runtime's narrow
// calls (fopen, _access) reads as the same file.
//
// On Windows those calls read their bytes in the ANSI code page, where our UTF-8 paths with any
// letter outside ASCII name another file or none. The form is the path itself when it is ASCII;
// else the path in the ANSI code page when each of its characters is there (no best-fit
// replacement); else the file's short (8.3) name when that is ASCII. On POSIX it is the path
// itself: the calls take the bytes as they are.
//
// Errors: kNotFound when the short name is needed and the file is missing; kInvalidArgument when
// no narrow form names the file (no short names on its volume), with the path in the text.
//
// Thread-safety: stateless; any thread.
#pragma once

#include <string>

#include "pkg/errors/error.h"

namespace hx::os {

hx::Result<std::string> NarrowPathFor(const std::string& path);

}  // namespace hx::os
