/*
 * Converts paths between backslash and slash forms, and splits, joins and checks them as text
 * without touching the disk. Outside Windows, nativePath also maps a drive letter to a folder
 * below the drive root. That root is set by setDriveRoot, guarded by a mutex, and is the only
 * state kept between calls.
 */
#include "platform/util/path.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>

#include <cctype>
#include <mutex>
#include <optional>

namespace Nelvor::Util {

namespace {

std::mutex driveRootMutex;
std::string driveRoot;  // without a trailing "/"; empty for "/"

}  // namespace

// Trailing slashes go because nativePath adds its own: "/mnt/" is kept as "/mnt" and "/" as empty
// text.
void setDriveRoot(const std::string& folder) {
  std::string root = folder;
  while (!root.empty() && root.back() == '/') root.pop_back();
  std::lock_guard lock(driveRootMutex);
  driveRoot = root;
}

// Outside Windows, with the root "/mnt", "C:\Media\a.jpg" becomes "/mnt/c/Media/a.jpg" and "C:a"
// becomes "/mnt/c/a". Without a drive letter only the separators change.
std::string nativePath(const std::string& windowsPath) {
#ifdef _WIN32
  return windowsPath;  // the Windows form is this system's own
#else
  std::string path = windowsPath;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    std::string rest = path.substr(2);
    if (!rest.empty() && rest[0] != '/') rest = "/" + rest;
    // Copied under the lock, so the path is put together without holding it.
    std::string root;
    {
      std::lock_guard lock(driveRootMutex);
      root = driveRoot;
    }
    path = root + "/" +
           std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(path[0])))) +
           rest;
  }
  return path;
#endif
}

std::string joinWindowsPath(const std::string& base, const std::string& leaf) {
  if (base.empty()) return leaf;
  if (base.back() == '\\' || base.back() == '/') return base + leaf;
  return base + "\\" + leaf;
}

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Each separator of either kind replaced by `with`.
std::string replaceSeparators(const std::string& path, const char* with) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (isSeparator(c)) {
      out += with;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Appends to folder and does not clear it first: "a/b.jpg" sets last to "b.jpg" and adds "a\" to
// folder. Without a separator folder stays as it was, and an empty path changes neither.
void splitFolder(const std::string& path, std::string& last, std::string& folder) {
  if (path.empty()) return;
  std::size_t cut = path.find_last_of("/\\");
  if (cut == std::string::npos) {
    last = path;
    return;
  }
  last = path.substr(cut + 1);
  folder += replaceSeparators(path.substr(0, cut + 1), "\\");
}

// With forwardSlashes false the path comes back unchanged, backslashes included.
std::string convertPathToCanonical(const std::string& path, bool forwardSlashes) {
  if (!forwardSlashes) return path;
  std::string out = path;
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string convertPathToNative(const std::string& path) {
  std::string out = path;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

std::string convertPathToNonNative(const std::string& path) { return replaceSeparators(path, "/"); }

std::optional<std::string> normalPathForm(const std::string& path) {
  try {
    Poco::Path parsed(path, Poco::Path::PATH_WINDOWS);
    // The parser drops "." and empty folder pieces; a last piece of "." names its folder.
    if (parsed.getFileName() == ".") parsed.makeDirectory();
    return parsed.toString(Poco::Path::PATH_WINDOWS);
  } catch (const Poco::PathSyntaxException&) {
    return std::nullopt;
  }
}

// Each separator becomes two backslashes, so "a/b" grows by one character.
std::string convertPathToWindows(const std::string& path) {
  return replaceSeparators(path, "\\\\");
}

// A run of ending separators becomes a single one: "C:/a//" gives "C:\a\". An empty path stays
// empty and does not turn into a root.
void addEndingSeparator(const std::string& path, std::string& result) {
  if (path.empty()) {
    result.clear();
    return;
  }
  std::size_t end = path.size();
  while (end > 0 && isSeparator(path[end - 1])) --end;
  result = convertPathToNative(path.substr(0, end)) + "\\";
}

void addSeparatorToURL(const std::string& url, std::string& result) {
  if (url.empty()) {
    result.clear();
  } else if (url.back() != '/') {
    result = url + "/";
  } else {
    result = url;
  }
}

std::string getExtension(const std::string& path) {
  // A bare name (no separator, no drive) is its own last component: the path library would take
  // the same text after its last ".". A listing asks this of every entry.
  if (path.find_first_of("\\/:") == std::string::npos) {
    // "a.tar.gz" gives "gz"; "a." and "a" both give empty text.
    const std::size_t dot = path.rfind('.');
    return dot == std::string::npos ? std::string() : path.substr(dot + 1);
  }
  try {
    return Poco::Path(path, Poco::Path::PATH_WINDOWS).getExtension();
  } catch (const Poco::Exception& e) {
    Poco::Logger::get("root").trace(std::string("Nelvor::Util::getExtension") +
                                    "Exception ignored " + e.displayText());
  }
  return "";
}

std::string trim(const std::string& text) {
  const char* kSpace = " \t\n\v\f\r";
  std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return "";
  std::size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// Accepts relative names without a colon or a ".." piece: "a/../b" is refused, while "a..b" passes
// because whole pieces are compared.
bool isContainedEntryName(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  if (name.find(':') != std::string::npos) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    // After the last piece this is size + 1, which ends the loop.
    start = end + 1;
  }
  return true;
}

}  // namespace Nelvor::Util
