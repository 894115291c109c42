#include "panel/key_files.h"

#include <filesystem>

namespace Nelvor::Sync {

bool RestrictToOwner(const std::string& native_path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(native_path, ec)) return !ec;
  fs::permissions(native_path, fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace, ec);
  return !ec;
}

}  // namespace Nelvor::Sync
