#include "platform/util/compress_folder_activity.h"

#include <Poco/DateTime.h>
#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/LocalDateTime.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>
#include <Poco/Zip/Compress.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "os/file_attributes.h"
#include "pkg/compat/compat.h"
#include "platform/data/exceptions.h"
#include "platform/misc/xml_text.h"
#include "platform/util/allowed_paths.h"
#include "platform/util/caught_exception.h"
#include "platform/util/path.h"
#include "platform/util/readable_text.h"
#include "platform/util/system_folders.h"

namespace Nelvor::Util {

namespace {

constexpr char kZipPrefix[] = "Nelvor_Zip_";
constexpr std::size_t kOutBuffer = 1 << 20;
constexpr std::size_t kInBuffer = 256 << 10;

Poco::Logger& log() { return Poco::Logger::get("CompressActivity"); }

// Zip files keep an entry's time as local date and time fields.
Poco::DateTime zipTime(const Poco::Timestamp& modified) {
  const Poco::LocalDateTime local{Poco::DateTime(modified)};
  return Poco::DateTime(local.year(), local.month(), local.day(), local.hour(), local.minute(),
                        local.second());
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

CompressFolderActivity::CompressFolderActivity(const std::string& folder,
                                               const std::string& zipName,
                                               std::shared_ptr<const Clock> clock)
    : activity_(this, &CompressFolderActivity::run),
      folder_(folder),
      zipName_(zipName),
      clock_(std::move(clock)),
      lastPoll_(clock_->now()),
      fullPath_(folder + "\\" + zipName) {}

CompressFolderActivity::~CompressFolderActivity() {
  activity_.stop();
  activity_.wait();
  // An abandoned zip that was kept for a download that never came goes with its job.
  if (abandoned_.load() && !downloadStarted()) deleteZip();
}

std::string CompressFolderActivity::getMessage() {
  std::lock_guard lock(mutex_);
  std::string text;
  text.swap(progress_);
  lastPoll_ = clock_->now();
  return text;
}

bool CompressFolderActivity::isAbandoned() const {
  std::lock_guard lock(mutex_);
  const Poco::Timespan idle = clock_->now() - lastPoll_;
  return idle.totalSeconds() > kAbandonSeconds;
}

void CompressFolderActivity::abandonZip() {
  log().error("CompressActivity: AbandonZip: Deleting File " + folder_ + " file " + zipName_);
  activity_.stop();
  try {
    if (activity_.isRunning()) activity_.wait(10000);
  } catch (...) {
    // A run still writing deletes its file itself once it sees the stop.
  }
  if (isComplete() && getFileSize() >= 0) {
    // Finished before the stop: the zip can still be fetched, and goes once it has been sent or
    // with the job.
    abandoned_.store(true);
    return;
  }
  deleteZip();
}

void CompressFolderActivity::deleteZip() const {
  try {
    Poco::File zip(nativePath(fullPath_));
    if (zip.exists()) zip.remove();
  } catch (...) {
    // Nothing to do about a file that cannot be deleted.
  }
}

void CompressFolderActivity::run() { doActivity(); }

void CompressFolderActivity::doActivity() {
  try {
    log().trace("CompressActivity Starting.... " + folder_ + " file " + zipName_);
    const std::int64_t size = compressFolderToZip(folder_, zipName_, errorText_);
    const int fileSize = static_cast<int>(static_cast<std::int32_t>(size));
    if (fileSize < 0) deleteZip();
    fileSize_.store(fileSize, std::memory_order_release);
    complete_.store(true, std::memory_order_release);
    log().trace("CompressActivity Completed. ");
  } catch (...) {
    logCaughtException(log(), "Nelvor::Util::CompressFolderActivity::doActivity");
  }
}

std::int64_t CompressFolderActivity::compressFolderToZip(std::string folder, std::string zipName,
                                                         std::string& errorText) {
  // Set-up: a failure here leaves as an exception, and the run logs it.
  const std::string zipPath = folder + "\\" + zipName;
  std::vector<char> buffer(kOutBuffer);
  std::ofstream out;
  out.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  out.open(hx::compat::Utf8Path(nativePath(zipPath)), std::ios::binary | std::ios::trunc);
  if (!out) throw Poco::CreateFileException(zipPath);
  setCustomPermissions(zipPath, true);
  Poco::Zip::Compress zip(out, true);
  const std::string nativeFolder = nativePath(folder);
  Poco::DirectoryIterator it(nativeFolder);
  const Poco::DirectoryIterator end;

  try {
    hx::os::FileAttributes& attributes = hx::os::DefaultFileAttributes();
    std::int64_t total = 0;
    for (; it != end; ++it) {
      if (activity_.isStopped()) return -1;
      const std::string name = it.name();
      const std::string path = it.path().toString();
      const hx::Result<bool> hidden = attributes.IsHidden(path);
      if (!hidden) throw Poco::FileException(hidden.error().message(), path);
      if (*hidden) continue;
      if (it->isDirectory()) {
        if (name == zipName) continue;
        if (recursiveZipFolder(path, zip, total, name, errorText) == -1) return -1;
      } else if (it->isFile() && !startsWith(name, kZipPrefix) && name != zipName &&
                 isAllowedFile(name)) {
        if (!countFile(static_cast<std::int64_t>(it->getSize()), total, errorText)) return -1;
        addFile(zip, path, name, name);
      }
    }
    zip.close();
    out.flush();
    if (!out) throw Poco::WriteFileException(zipPath);
    out.close();
    setCustomPermissions(zipPath, true);
    return static_cast<std::int64_t>(Poco::File(nativePath(zipPath)).getSize());
  } catch (const Poco::Exception& e) {
    log().error(e.displayText());
    errorText = "Error when creating Zip File: " + e.displayText();
  } catch (...) {
    errorText = "Unknown Error when creating Zip File";
  }
  return -1;
}

std::int64_t CompressFolderActivity::recursiveZipFolder(const std::string& folderPath,
                                                        Poco::Zip::Compress& zip,
                                                        std::int64_t& total,
                                                        const std::string& entryPath,
                                                        std::string& errorText) {
  if (activity_.isStopped()) return -1;
  Poco::File folder(folderPath);
  if (!folder.isDirectory()) throw StdBootException("Not a directory: " + folderPath);

  Poco::Path entryFolder(entryPath, Poco::Path::PATH_UNIX);
  entryFolder.makeDirectory();
  if (entryFolder.depth() == 0) {
    Poco::Path absolute(folderPath);
    absolute.makeAbsolute();
    entryFolder = Poco::Path(absolute.makeFile().getFileName(), Poco::Path::PATH_UNIX);
    entryFolder.makeDirectory();
  }
  const std::string prefix = entryFolder.toString(Poco::Path::PATH_UNIX);

  std::vector<std::string> names;
  try {
    zip.addDirectory(entryFolder, zipTime(folder.getLastModified()));
    folder.list(names);
  } catch (...) {
    return 0;  // this folder stays out of the zip
  }

  for (const std::string& name : names) {
    if (activity_.isStopped()) return -1;
    const std::string path = folderPath + "/" + name;
    Poco::File entry(path);
    if (entry.isDirectory()) {
      if (recursiveZipFolder(path, zip, total, prefix + name, errorText) == -1) return -1;
    } else if (entry.isFile() && isAllowedFile(name)) {
      // The platform's own data files stay out at every level: a profile or ini database in a
      // sub-folder would otherwise go to whoever may download the folder.
      if (!countFile(static_cast<std::int64_t>(entry.getSize()), total, errorText)) return -1;
      addFile(zip, path, name, prefix + name);
    }
  }
  return total;
}

bool CompressFolderActivity::countFile(std::int64_t size, std::int64_t& total,
                                       std::string& errorText) const {
  total += size;
  if (total <= sizeLimit_) return true;
  errorText = "Zip File Download Size of " + readableFileSize(sizeLimit_, 2) + " Exceeded";
  return false;
}

void CompressFolderActivity::addFile(Poco::Zip::Compress& zip, const std::string& path,
                                     const std::string& name, const std::string& entryName) {
  try {
    std::vector<char> buffer(kInBuffer);
    std::ifstream in;
    in.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    in.open(hx::compat::Utf8Path(path), std::ios::binary);
    if (!in) throw Poco::OpenFileException(path);
    const Poco::DateTime modified = zipTime(Poco::File(path).getLastModified());
    zip.addFile(in, modified, Poco::Path(entryName, Poco::Path::PATH_UNIX),
                Poco::Zip::ZipCommon::CM_STORE, Poco::Zip::ZipCommon::CL_SUPERFAST);
    std::lock_guard lock(mutex_);
    progress_ += Misc::encodeXmlPath(name) + "nline_";
  } catch (...) {
    log().error("Zip Exception Ignoring processing file " + name);
  }
}

}  // namespace Nelvor::Util
