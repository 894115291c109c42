#include "platform/util/file_entry.h"

#include <Poco/Timezone.h>

#include <ctime>

#include "platform/misc/xml_text.h"
#include "platform/util/disk_entry.h"
#include "platform/util/path.h"
#include "platform/util/readable_text.h"
#include "platform/util/system_folders.h"

namespace Nelvor::Util {

namespace {

void element(std::string& out, const char* tag, const std::string& value) {
  out += '<';
  out += tag;
  out += '>';
  out += value;
  out += "</";
  out += tag;
  out += '>';
}

// The last piece of a Windows-form path.
std::string lastComponent(const std::string& path) {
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
    return false;
  }
}

bool FileEntry::fillPlaceholder(const std::string& path, bool forwardSlashes) {
  try {
    type = "file";
    fullsize = 0x100000;
    size = readableFileSize(static_cast<std::int64_t>(fullsize), 2);
    fullfilename = Misc::encodeXmlPath(convertPathToCanonical(path, forwardSlashes));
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
  element(out, "fullsize", std::to_string(fullsize));
  element(out, "modified", modified);
  element(out, "type", type);
  element(out, "fullfilename", fullfilename);
  element(out, "size", size);
  element(out, "modifiedepoch", std::to_string(static_cast<std::uint64_t>(modifiedepoch)));
  element(out, "isroot", isroot);
  element(out, "isshareable", std::to_string(isshareable));
  element(out, "issyncable", "0");
  element(out, "isshared", "0");
  element(out, "canrename", std::to_string(canrename));
  element(out, "showprev", "0");
  element(out, "canfavorite", std::to_string(isshareable));
  element(out, "canupload", std::to_string(canrename));
  element(out, "candownload", "1");
  element(out, "favoritelistid", std::to_string(favoritelistid));
  element(out, "favoriteid", std::to_string(favoriteid));
  element(out, "order", std::to_string(order));
  element(out, "modifiedsortable", modifiedsortable);
  out += "</entry>";
}

}  // namespace Nelvor::Util
