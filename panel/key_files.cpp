#include "panel/key_files.h"

#include <filesystem>

#include "pkg/compat/compat.h"

namespace Nelvor::Sync {

bool RestrictToOwner(const std::string& native_path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path path = hx::compat::Utf8Path(native_path);
  if (!fs::exists(path, ec)) return !ec;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                  ec);
  return !ec;
}

}  // namespace Nelvor::Sync
