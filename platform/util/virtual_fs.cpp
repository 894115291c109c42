#include "platform/util/virtual_fs.h"

#include <Poco/Zip/ZipException.h>

#include "platform/data/exceptions.h"
#include "platform/util/path.h"

namespace Nelvor::Util {

void PlatformVfsTraits::loadFailed() { throw VFSFileLoadFailed(); }
void PlatformVfsTraits::notAnArchive(const std::string& path) {
  throw Poco::Zip::ZipException("Not a zip archive", path);
}
void PlatformVfsTraits::directoryFailed() { throw; }  // the zip reader's error passes
void PlatformVfsTraits::notLoaded() { throw VFSNotLoaded(); }
void PlatformVfsTraits::fileNotFound() { throw VFSFileNotFound(); }
std::string PlatformVfsTraits::nativePath(const std::string& path) {
  return Nelvor::Util::nativePath(path);
}

template class BasicVirtualFS<PlatformVfsTraits>;

}  // namespace Nelvor::Util
