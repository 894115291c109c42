/*
 * Copies one file or folder tree on the thread that runs the activity. doActivity brings both
 * paths to native form, decides whether the target names the copy or only holds it, and passes the
 * result to copyEntry, which calls itself for each folder entry. Errors travel as exceptions to
 * the single catch in doActivity, so the first one ends the whole copy.
 */
#include "platform/util/folder_copy_activity.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>

#include "platform/util/caught_exception.h"
#include "platform/util/path.h"
#include "platform/util/system_folders.h"

namespace Nelvor::Util {

namespace {

Poco::Logger& log() { return Poco::Logger::get("CopyActivity"); }

bool endsWithSeparator(const std::string& path) {
  return !path.empty() && (path.back() == '/' || path.back() == '\\');
}

// Copies `source` to the path `destination` (not into it): a folder with its entries in listing
// order, a regular file with POCO's copy; anything else raises.
void copyEntry(const Poco::File& source, const std::string& destination) {
  if (source.isDirectory()) {
    Poco::File(destination).createDirectories();
    for (Poco::DirectoryIterator it(source.path()), end; it != end; ++it) {
      copyEntry(*it, destination + "/" + it.name());
    }
  } else if (source.isFile()) {
    source.copyTo(destination);
  } else {
    throw Poco::FileException("not a regular file", source.path());
  }
}

}  // namespace

FolderCopyActivity::FolderCopyActivity(const std::string& source, const std::string& target)
    : activity_(this, &FolderCopyActivity::run), source_(source), target_(target) {}

FolderCopyActivity::~FolderCopyActivity() {
  // The pooled thread reads source_ and target_, which are destroyed before activity_, so the wait
  // has to happen here in the body.
  activity_.stop();
  activity_.wait();
}

void FolderCopyActivity::run() { doActivity(); }

void FolderCopyActivity::doActivity() {
  try {
    log().trace("FolderCopyActivity Activity Starting ");
    Poco::Path sourcePath(nativePath(source_));
    Poco::File source(sourcePath.toString());
    if (!source.exists()) return;
    // makeFile turns an ending folder piece into a file name: "app/" gives "app", where
    // getFileName alone would give an empty text. It works on a temporary copy, leaving sourcePath
    // as it was.
    const std::string name = Poco::Path(sourcePath).makeFile().getFileName();

    std::string destination = nativePath(target_);
    const Poco::File target(destination);
    if (endsWithSeparator(destination) || (target.exists() && target.isDirectory())) {
      while (endsWithSeparator(destination) && destination.size() > 1) destination.pop_back();
      destination += "/" + name;
    }
    copyEntry(source, destination);

    std::string copied;
    addEndingSeparator(target_, copied);
    setCustomPermissions(copied + name, true);
    log().trace("FolderCopyActivity Done ");
  } catch (...) {
    // Nothing may escape into the pool's thread, so every exception ends here.
    logCaughtException(log(), "Nelvor::Util::FolderCopyActivity::doActivity");
  }
}

}  // namespace Nelvor::Util
