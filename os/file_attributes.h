// os/file_attributes.h: the hidden and link attributes of directory entries.
//
// A Windows entry carries a hidden attribute of its own, and links (symbolic links, junctions)
// are reparse points. On POSIX an entry is hidden when its name begins with "." (the folder
// entries "." and ".." are not), setting the hidden attribute changes nothing, and a link is a
// symbolic link that does not lead to a folder: a link to a folder is walked into like the folder
// itself, as a walk goes through a junction. A link whose target is missing is a link.
//
// The entry is `path` itself, never what a final symbolic link points at. Errors: kNotFound when
// the entry does not exist (or a folder on its way is missing), kPermissionDenied when it cannot
// be looked at, kIO for other system failures.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace hx::os {

class FileAttributes {
 public:
  virtual ~FileAttributes() = default;
  // True when the entry is hidden.
  virtual hx::Result<bool> IsHidden(const std::string& path) = 0;
  // Gives the entry the hidden attribute, or takes it away. On POSIX nothing changes and
  // success is reported.
  virtual hx::Status SetHidden(const std::string& path, bool hidden) = 0;
  // True when the entry is a link that a walk does not go through (see above).
  virtual hx::Result<bool> IsLink(const std::string& path) = 0;
};

// The process-wide instance of this platform.
FileAttributes& DefaultFileAttributes();

#ifndef _WIN32
// IsHidden on POSIX of an entry known to exist, for a caller that has looked at it already:
// decided by the path's last name alone.
bool IsHiddenExisting(std::string_view path);
#endif

}  // namespace hx::os
