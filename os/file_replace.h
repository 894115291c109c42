// os/file_replace.h: replacing a file's whole content in one step.
//
// ReplaceFileContent writes `text` to a new file beside `path` (same folder), flushes it to the
// disk and moves it over `path`, so that a reader sees the old content or the new one, never a
// part. An existing file's permission bits are kept (POSIX); a missing file is created. On
// failure the new file is removed and `path` is left as it was.
//
// Windows: the temporary file "<path>.hx-new", MoveFileExW with MOVEFILE_REPLACE_EXISTING and
// MOVEFILE_WRITE_THROUGH. POSIX: mkstemp beside `path`, fchmod, fsync, rename.
//
// Errors: the system's (kNotFound for a missing folder, kPermissionDenied, kIO).
// Thread-safety: any thread; two calls for one path at once leave one of the two texts.
#pragma once

#include <string>

#include "pkg/errors/error.h"

namespace hx::os {

hx::Status ReplaceFileContent(const std::string& path, const std::string& text);

}  // namespace hx::os
