// os/narrow_path_posix.cpp: the C runtime's narrow calls take the path's bytes as they are.
#include "os/narrow_path.h"

namespace hx::os {

hx::Result<std::string> NarrowPathFor(const std::string& path) { return path; }

}  // namespace hx::os
