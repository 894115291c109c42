#include "platform/util/allowed_paths.h"

#include <Poco/RegularExpression.h>

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/api/forwarders.h"
#include "platform/misc/singletons.h"
#include "platform/system/root_list_manager.h"
#include "platform/util/path.h"

namespace Nelvor::Util {

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

bool hasParentPiece(const std::string& path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !isSeparator(path[end])) ++end;
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithIgnoringCase(const std::string& text, const std::string& prefix) {
  if (prefix.size() > text.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lowerAscii(text[i]) != lowerAscii(prefix[i])) return false;
  }
  return true;
}

bool liesUnderRoot(const std::string& path, const std::string& root) {
  if (root.empty() || !startsWithIgnoringCase(path, root)) return false;
  if (path.size() == root.size()) return true;
  return isSeparator(path[root.size()]) || isSeparator(root.back());
}

bool isSyncedFiles(const std::string& path) {
  return path == "SYNCEDFILES" || path == "SYNCEDFILES\\";
}

}  // namespace

bool pathFilterMatches(const std::string& pattern, const std::string& text) {
  if (pattern.empty()) return false;
  Poco::RegularExpression filter(pattern, Poco::RegularExpression::RE_CASELESS);
  Poco::RegularExpression::Match found;
  return filter.match(text, 0, found) > 0;
}

bool isAllowedPath(const std::string& path, bool /*unused*/, bool applyPathFilter) {
  std::string work = path;
  if (isSyncedFiles(work)) {
    work = API::ProfileManager::getNelvorSyncDir();
    if (work.empty()) return false;
  }
  if (work.empty()) return true;
  if (work == "usbdrives" || work == "USBDRIVES" || work == "COMPUTERROOT") return true;
  if (hasParentPiece(work)) return false;
  if (path == API::ProfileManager::getAppRoot() + "\\logs\\nelvor.log") return true;

  // Filters and roots are tested on the normal form, so that "." or doubled separators cannot
  // lead around them.
  const std::optional<std::string> normal = normalPathForm(work);
  if (!normal) return false;
  if (applyPathFilter && pathFilterMatches(API::PathFilterManager::pathFilterRegex(), *normal)) {
    return false;
  }
  System::RootListManager* rootList = Nelvor::RootListManager();
  if (!rootList->enableRoots()) return true;
  std::vector<System::RootListItem> roots;
  rootList->getRootPathList(roots, System::RootListManager::ROOTS_ALL);
  for (const auto& root : roots) {
    // The root in the same form: "/media" (the USB drives) and "C:/Shared" compare as "\media"
    // and "C:\Shared".
    const std::string rootPath = root.path == "USBDRIVES" ? std::string("/media") : root.path;
    const std::optional<std::string> normalRoot = normalPathForm(rootPath);
    if (normalRoot && liesUnderRoot(*normal, *normalRoot)) return true;
  }
  return false;
}

bool isAllowedFile(const std::string& name) {
  static constexpr std::array<std::string_view, 5> kProtected{"ini.db", "profile.db", "profile.vr",
                                                              "nelvor.db", "rootlist.xml"};
  std::string lower = name;
  for (char& c : lower) c = lowerAscii(c);
  for (std::string_view protectedName : kProtected) {
    if (lower.find(protectedName) != std::string::npos) return false;
  }
  return true;
}

std::string translatePath(const std::string& path) {
  if (isSyncedFiles(path)) {
    const std::string sync = API::ProfileManager::getNelvorSyncDir();
    return sync.empty() ? path : sync;
  }
  return convertPathToNative(path);
}

}  // namespace Nelvor::Util
