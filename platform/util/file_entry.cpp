/*
 * Turns one file or folder into a set of text fields escaped for XML and writes them as a single
 * `entry` element. The fill methods set the fields, either from a look at the disk or from fixed
 * values, and report failure as false instead of throwing. The writing methods copy the text
 * fields unchanged, so code that assigns such a field directly has to escape it first. Both fills
 * set the time through setTime, which keeps the two time texts and the epoch number in step.
 */
#include "platform/util/file_entry.h"

#include <Poco/Timezone.h>

#include <charconv>
#include <ctime>
#include <string_view>

#include "platform/misc/xml_text.h"
#include "platform/util/disk_entry.h"
#include "platform/util/path.h"
#include "platform/util/readable_text.h"
#include "platform/util/system_folders.h"

namespace Nelvor::Util {

namespace {

// "<tag>value</tag>", the tag's length known where it is written.
template <std::size_t N>
void element(std::string& out, const char (&tag)[N], std::string_view value) {
  // N counts the literal's terminating null too: "path" has N = 5 and kTag = 4.
  constexpr std::size_t kTag = N - 1;
  out.append(1, '<').append(tag, kTag).append(1, '>');
  out.append(value);
  out.append("</", 2).append(tag, kTag).append(1, '>');
}

// An integer in decimal, as std::to_string writes it.
template <std::size_t N, typename Integer>
void number(std::string& out, const char (&tag)[N], Integer value) {
  // The longest 64-bit values, such as 18446744073709551615, take 20 characters, so to_chars has
  // room and its error code needs no test.
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, value);
  element(out, tag, std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)));
}

// The last piece of a Windows-form path.
std::string lastComponent(const std::string& path) {
  // "C:\a\b.txt" gives "b.txt"; a path that ends in a separator gives an empty text.
  const std::size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string escapedExtension(const std::string& path) {
  const std::string extension = getExtension(path);
  return extension.empty() ? std::string("n/a") : Misc::encodeXmlPath(extension);
}

}  // namespace

void FileEntry::setTime(std::int64_t epochSeconds) { setTime(epochSeconds, Poco::Timezone::tzd()); }

void FileEntry::setTime(std::int64_t epochSeconds, int tzd) {
  localTimeTexts(epochSeconds, tzd, modified, modifiedsortable);
  modifiedepoch = epochSeconds;
}

bool FileEntry::fillFromFile(const std::string& path, bool forwardSlashes) {
  try {
    DiskEntry disk;
    if (!examineDiskEntry(nativePath(path), disk)) return false;
    if (disk.isFolder) {
      // A folder leaves fullsize and size untouched; they are 0 and empty in a fresh entry.
      type = "dir";
      ext = "n/a";
    } else {
      type = "file";
      fullsize = disk.size;
      size = readableFileSize(static_cast<std::int64_t>(disk.size), 2);
      ext = escapedExtension(path);
    }
    const std::string converted = Misc::encodeXmlPath(convertPathToCanonical(path, forwardSlashes));
    fullfilename = converted;
    // The parameter hides the member of the same name, hence `this->`.
    this->path = converted;
    dirpath = Misc::encodeXmlPath(convertPathToCanonical(parentFolder(path), forwardSlashes));
    isroot = "0";
    if (isFixedDrive(path)) {
      setTime(disk.modifiedEpoch);
      name = Misc::encodeXmlPath(path);
    } else {
      setTime(static_cast<std::int64_t>(std::time(nullptr)));
      name = Misc::encodeXmlPath(lastComponent(path));
    }
    return true;
  } catch (...) {
    // Fields assigned before the exception keep their new values, so an entry that reports false
    // is not fit to be written.
    return false;
  }
}

bool FileEntry::fillPlaceholder(const std::string& path, bool forwardSlashes) {
  try {
    type = "file";
    fullsize = 0x100000;
    size = readableFileSize(static_cast<std::int64_t>(fullsize), 2);
    fullfilename = Misc::encodeXmlPath(convertPathToCanonical(path, forwardSlashes));
    // The path keeps the caller's separators here, while fullfilename and dirpath take the
    // canonical form.
    this->path = Misc::encodeXmlPath(path);
    dirpath = Misc::encodeXmlPath(convertPathToCanonical(parentFolder(path), forwardSlashes));
    name = Misc::encodeXmlPath(lastComponent(path));
    ext = escapedExtension(path);
    isroot = "0";
    setTime(static_cast<std::int64_t>(std::time(nullptr)));
    return true;
  } catch (...) {
    return false;
  }
}

std::string FileEntry::toXML() const {
  std::string out;
  // The path recurs in path, fullfilename and largely in dirpath, hence the factor of three; a
  // longer element still fits, as the string grows.
  out.reserve(512 + path.size() * 3);
  appendXML(out);
  return out;
}

void FileEntry::appendXML(std::string& out) const {
  out += "<entry>";
  element(out, "path", path);
  element(out, "dirpath", dirpath);
  element(out, "name", name);
  element(out, "ext", ext);
  number(out, "fullsize", fullsize);
  element(out, "modified", modified);
  element(out, "type", type);
  element(out, "fullfilename", fullfilename);
  element(out, "size", size);
  number(out, "modifiedepoch", static_cast<std::uint64_t>(modifiedepoch));
  element(out, "isroot", isroot);
  number(out, "isshareable", isshareable);
  element(out, "issyncable", "0");
  element(out, "isshared", "0");
  number(out, "canrename", canrename);
  element(out, "showprev", "0");
  // No field of its own stands behind this: canfavorite repeats isshareable, and canupload repeats
  // canrename.
  number(out, "canfavorite", isshareable);
  number(out, "canupload", canrename);
  element(out, "candownload", "1");
  number(out, "favoritelistid", favoritelistid);
  number(out, "favoriteid", favoriteid);
  number(out, "order", order);
  element(out, "modifiedsortable", modifiedsortable);
  out += "</entry>";
}

}  // namespace Nelvor::Util
