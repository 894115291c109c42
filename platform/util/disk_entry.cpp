#include "platform/util/disk_entry.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#ifdef _WIN32
#include <Poco/File.h>
#else
#include <sys/stat.h>
#endif

#include "os/dir_listing.h"
#include "os/file_attributes.h"
#include "pkg/compat/compat.h"
#include "platform/util/path.h"

namespace Nelvor::Util {

namespace {

// An entry's name in UTF-8 (bytes on POSIX, from the wide form on Windows).
std::string entryName(const std::filesystem::directory_entry& entry) {
  return hx::compat::Utf8String(entry.path().filename());
}

// Runs one visit; an error inside it drops that entry only. False when the visit ends the walk.
template <typename Visit>
bool visitOne(const char* function, const char* ignored, Visit&& visit) {
  try {
    return visit();
  } catch (const Poco::Exception& e) {
    logIgnoredError(function, ignored, e.displayText());
  } catch (const std::exception& e) {
    logIgnoredError(function, ignored, e.what());
  }
  return true;
}

#ifndef _WIN32
// The system's reason in an error of the OS layer ("<operation> <path>: <reason>").
std::string reasonOf(const hx::Error& error, const std::string& path) {
  const std::string text = error.message();
  const std::size_t at = text.find(path + ": ");
  return at == std::string::npos ? text : text.substr(at + path.size() + 2);
}

// The walk of forEachExaminedEntry over the OS layer's reader, which looks at each entry relative
// to the open folder. False when the folder cannot be opened that way.
bool walkExamined(const std::string& nativeFolder, const char* function, const char* ignored,
                  const std::function<bool(const ExaminedEntry& entry)>& visit) {
  constexpr std::size_t kBatch = 256;
  auto opened = hx::os::DefaultDirListing().Open(nativeFolder);
  if (!opened) return false;
  const std::unique_ptr<hx::os::DirReader> reader = std::move(*opened);
  for (;;) {
    hx::Result<std::vector<hx::os::DirEntry>> batch = reader->Read(kBatch);
    if (!batch) throw Poco::FileException(reasonOf(batch.error(), nativeFolder), nativeFolder);
    if (batch->empty()) return true;
    for (const hx::os::DirEntry& found : *batch) {
      // A link is followed by examineDiskEntry; so is an entry whose look failed, which then
      // fails (or answers) as a look by its path does.
      DiskEntry disk;
      const bool looked = found.info && !found.info->is_symlink;
      if (looked) {
        disk.isFolder = found.info->is_dir;
        disk.isRegularFile = found.info->is_regular;
        disk.size = disk.isFolder ? 0 : found.info->size;
        disk.modifiedEpoch = found.info->modified_s;
        disk.hidden = found.info->is_hidden;
      }
      const ExaminedEntry entry(nativeFolder, found.name, looked ? &disk : nullptr);
      if (!visitOne(function, ignored, [&] { return visit(entry); })) return true;
    }
  }
}
#endif

}  // namespace

bool examineDiskEntry(const std::string& nativePath, DiskEntry& out) {
#ifndef _WIN32
  struct stat info {};
  const bool looked = ::lstat(nativePath.c_str(), &info) == 0;
  if (!looked || S_ISLNK(info.st_mode)) {
    if (::stat(nativePath.c_str(), &info) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return false;
      throw Poco::FileException(std::strerror(errno), nativePath);
    }
  }
  // The entry exists (lstat answered for it): its hidden attribute comes from its name.
  if (looked) {
    out.hidden = hx::os::IsHiddenExisting(nativePath);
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

void forEachDiskEntry(const std::string& nativeFolder, const char* function, const char* ignored,
                      const std::function<bool(const std::string& name)>& visit) {
  std::error_code ec;
  std::filesystem::directory_iterator it(hx::compat::Utf8Path(nativeFolder), ec);
  if (ec) throw Poco::FileException(ec.message(), nativeFolder);
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) throw Poco::FileException(ec.message(), nativeFolder);
    if (!visitOne(function, ignored, [&] { return visit(entryName(*it)); })) return;
  }
}

void forEachExaminedEntry(const std::string& nativeFolder, const char* function,
                          const char* ignored,
                          const std::function<bool(const ExaminedEntry& entry)>& visit) {
#ifndef _WIN32
  if (walkExamined(nativeFolder, function, ignored, visit)) return;
#endif
  // Each entry examined by its path; where the folder cannot be read this says why.
  forEachDiskEntry(nativeFolder, function, ignored, [&](const std::string& name) {
    return visit(ExaminedEntry(nativeFolder, name, nullptr));
  });
}

void logIgnoredError(const char* function, const char* what, const std::string& text) {
  Poco::Logger::get("root").trace(std::string(function) + what + text);
}

}  // namespace Nelvor::Util
