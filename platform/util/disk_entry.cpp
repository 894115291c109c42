#include "platform/util/disk_entry.h"

#include <Poco/Exception.h>

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <Poco/File.h>
#else
#include <sys/stat.h>
#endif

#include "platform/util/path.h"

namespace Nelvor::Util {

bool examineDiskEntry(const std::string& nativePath, DiskEntry& out) {
#ifndef _WIN32
  struct stat info {};
  if (::stat(nativePath.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw Poco::FileException(std::strerror(errno), nativePath);
  }
  out.isFolder = S_ISDIR(info.st_mode);
  out.isRegularFile = S_ISREG(info.st_mode);
  out.size = out.isFolder ? 0 : static_cast<std::uint64_t>(info.st_size);
  out.modifiedEpoch = static_cast<std::int64_t>(info.st_mtime);
  return true;
#else
  Poco::File file(nativePath);
  if (!file.exists()) return false;
  out.isFolder = file.isDirectory();
  out.isRegularFile = file.isFile();
  out.size = out.isRegularFile ? static_cast<std::uint64_t>(file.getSize()) : 0;
  out.modifiedEpoch = static_cast<std::int64_t>(file.getLastModified().epochTime());
  return true;
#endif
}

std::string parentFolder(const std::string& path) {
  std::string work = convertPathToNative(path);
  while (work.size() > 1 && work.back() == '\\') work.pop_back();
  const std::size_t cut = work.rfind('\\');
  if (cut == std::string::npos) {
    // "C:" is a drive root; a bare name lies in the current folder.
    return work.size() == 2 && work[1] == ':' ? work + "\\" : std::string();
  }
  return work.substr(0, cut + 1);
}

}  // namespace Nelvor::Util
