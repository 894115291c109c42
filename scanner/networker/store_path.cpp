#include "scanner/networker/store_path.h"

namespace hx::scanner::networker {

bool IsNetworkId(std::string_view id) {
  if (id.size() != 24) return false;
  for (char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool IsPlainTenant(std::string_view tenant) {
  if (tenant == "." || tenant == "..") return false;
  for (unsigned char c : tenant) {
    if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool IsBelow(std::string_view root, std::string_view path) {
  const std::string r = CleanSlashPath(root);
  const std::string p = CleanSlashPath(path);
  if (p == r) return false;
  if (r == ".") return p.front() != '/' && p != ".." && !p.starts_with("../");
  if (r == "/") return p.front() == '/';
  // A relative root that climbs ("../x") is only left by a path that climbs further.
  return p.starts_with(r + "/");
}

hx::Result<std::string> StoreDir(std::string_view diskDbDir, std::string_view tenant,
                                 std::string_view networkId, std::string_view leaf) {
  if (!IsNetworkId(networkId)) {
    return hx::Fail(hx::kInvalidArgument,
                    "invalid network id \"" + std::string(networkId) +
                        "\": expected 24 hexadecimal digits");
  }
  if (!IsPlainTenant(tenant)) {
    return hx::Fail(hx::kInvalidArgument, "invalid tenant \"" + std::string(tenant) +
                                              "\": expected a plain name");
  }
  std::string dir = JoinSlashPath({diskDbDir, tenant, networkId, leaf});
  if (!IsBelow(diskDbDir.empty() ? "." : diskDbDir, dir)) {
    return hx::Fail(hx::kInvalidArgument,
                    "store directory " + dir + " is not inside " + std::string(diskDbDir));
  }
  return dir;
}

std::string CleanSharePath(std::string_view path) {
  const bool drive = path.size() >= 2 && path[1] == ':' &&
                     ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
  if (drive || path.find('\\') != std::string_view::npos) return std::string(path);
  return CleanSlashPath(path);
}

}  // namespace hx::scanner::networker
