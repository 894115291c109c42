// util/file_entry.h: one folder or file of a listing, and its `entry` element.
//
// Every text field holds its value already escaped for XML; toXML writes them as they are.
// A FileEntry belongs to the thread that fills it.
#pragma once

#include <cstdint>
#include <string>

namespace Nelvor::Util {

class FileEntry {
 public:
  FileEntry() = default;

  // Fills the entry from the file or folder at the Windows-form `path`; false when it does not
  // exist or cannot be examined. On a fixed drive the time is the last-modified time and the
  // name the whole path; elsewhere the time is now and the name the last component.
  bool fillFromFile(const std::string& path, bool forwardSlashes);
  // Fills a 1 MiB file dated now without touching the disk; false only on an internal error.
  bool fillPlaceholder(const std::string& path, bool forwardSlashes);
  // Sets modified, modifiedepoch and modifiedsortable from a UTC time (seconds since 1970).
  void setTime(std::int64_t epochSeconds);
  // The same with the zone differential in seconds given (one look at the zone per listing).
  void setTime(std::int64_t epochSeconds, int tzd);

  // "<entry>" with its 23 children in their fixed order.
  std::string toXML() const;
  // Appends the same element to `out` (a listing writes many into one document).
  void appendXML(std::string& out) const;

  std::string path;
  std::string name;
  std::string ext;
  std::string isroot;
  std::string type;
  std::string fullfilename;
  std::string size;
  std::string modified;
  std::string modifiedsortable;
  std::string dirpath;
  std::int64_t modifiedepoch = 0;
  std::int32_t order = 0;
  std::int32_t favoritelistid = 0;
  std::int32_t favoriteid = 0;
  std::uint64_t fullsize = 0;
  std::int32_t isshareable = 1;
  // A favourites entry does not say whether it may be renamed or uploaded into: 0 there; a
  // listing entry takes the caller's can-upload value.
  std::int32_t canrename = 0;
};

}  // namespace Nelvor::Util
