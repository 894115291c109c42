#include "platform/util/path.h"

#include <cctype>

namespace Nelvor::Util {

std::string nativePath(const std::string& windowsPath) {
  std::string path = windowsPath;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    std::string rest = path.substr(2);
    if (!rest.empty() && rest[0] != '/') rest = "/" + rest;
    path = "/" + std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(path[0])))) + rest;
  }
  return path;
}

std::string joinWindowsPath(const std::string& base, const std::string& leaf) {
  if (base.empty()) return leaf;
  if (base.back() == '\\' || base.back() == '/') return base + leaf;
  return base + "\\" + leaf;
}

}  // namespace Nelvor::Util
