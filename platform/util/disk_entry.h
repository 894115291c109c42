// util/disk_entry.h: what the listings need to know of one entry on disk, in one look.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace Nelvor::Util {

struct DiskEntry {
  bool isFolder = false;
  bool isRegularFile = false;
  std::uint64_t size = 0;
  std::int64_t modifiedEpoch = 0;  // seconds since 1970-01-01 UTC
  // Whether the entry itself is hidden (hx::os::FileAttributes::IsHidden), where the look at it
  // told already (POSIX); unset where it takes a look of its own.
  std::optional<bool> hidden;
};

// Examines the entry at the native path, following a final symbolic link: false when it does
// not exist; throws Poco::FileException (with the system's reason) for any other failure. On
// POSIX the entry itself is looked at first, and what a symbolic link leads to only for a link.
bool examineDiskEntry(const std::string& nativePath, DiskEntry& out);

// The parent folder of a Windows-form path, with a trailing "\" ("C:\a\b" and "C:\a\b\" give
// "C:\a\"); a drive root is its own parent.
std::string parentFolder(const std::string& path);

// Calls `visit` with the name of each entry of the native folder, in the order the file system
// lists them, until `visit` gives false. An error inside one visit drops that entry only and is
// logged as `function` + `ignored` + its text; an error of the reader itself raises
// Poco::FileException.
void forEachDiskEntry(const std::string& nativeFolder, const char* function, const char* ignored,
                      const std::function<bool(const std::string& name)>& visit);

// An entry met by forEachExaminedEntry: its name and what examineDiskEntry tells of it.
class ExaminedEntry {
 public:
  ExaminedEntry(const std::string& nativeFolder, const std::string& name, const DiskEntry* looked)
      : folder_(nativeFolder), name_(name), looked_(looked) {}
  const std::string& name() const { return name_; }
  // The entry's native path: the folder, "/", the name.
  std::string nativePath() const { return folder_ + "/" + name_; }
  // As examineDiskEntry(nativePath(), out): from the walk's own look at the entry where that
  // answered, else by a look of its own.
  bool examine(DiskEntry& out) const {
    if (looked_ == nullptr) return examineDiskEntry(nativePath(), out);
    out = *looked_;
    return true;
  }

 private:
  const std::string& folder_;
  const std::string& name_;
  const DiskEntry* looked_;
};

// forEachDiskEntry for a walk that examines its entries: each entry is looked at as the folder
// is read. On POSIX that is one look relative to the open folder, which answers for anything but
// a symbolic link (a link, or an entry whose look failed, is examined by its path when asked).
void forEachExaminedEntry(const std::string& nativeFolder, const char* function,
                          const char* ignored,
                          const std::function<bool(const ExaminedEntry& entry)>& visit);

// One trace line on the logger "root": `function` + `what` + `text`, for an error that is
// passed over.
void logIgnoredError(const char* function, const char* what, const std::string& text);

}  // namespace Nelvor::Util
