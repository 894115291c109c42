// util/virtual_fs.h: reads the members of one zip archive in place, without unpacking it.
//
// The platform's build of BasicVirtualFS (util/basic_virtual_fs.h): paths are Windows-form texts,
// and failures are the library's exceptions VFSFileLoadFailed, VFSNotLoaded and VFSFileNotFound
// (default-constructed, so their display text is the name alone); a file that is not a zip
// archive fails with the zip reader's own error.
#pragma once

#include <string>

#include "platform/util/basic_virtual_fs.h"

namespace Nelvor::Util {

struct PlatformVfsTraits {
  static constexpr const char* kLogName = "Nelvor::Util::VirtualFS";
  [[noreturn]] static void loadFailed();
  [[noreturn]] static void notAnArchive(const std::string& path);
  [[noreturn]] static void directoryFailed();
  [[noreturn]] static void notLoaded();
  [[noreturn]] static void fileNotFound();
  static std::string nativePath(const std::string& path);
};

extern template class BasicVirtualFS<PlatformVfsTraits>;

class VirtualFS : public BasicVirtualFS<PlatformVfsTraits> {};

}  // namespace Nelvor::Util
