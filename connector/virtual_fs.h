// connector/virtual_fs.h: the API client's build of the read-only file system over one zip
// archive.
//
// The same code as the platform's (platform/util/basic_virtual_fs.h); here paths are native and
// every failure is a std::runtime_error: "VFS Load Failed" from setArchive (no such file, it
// cannot be opened, or it holds no readable zip directory), "VFS Not Loaded" from the reads
// before an archive is set (after the line "Harbex::VirtualFS::readFile: VFS is not loaded.
// Unable to read <name>" on "VirtualFS") and "VFS File Not Found" for a name the archive lacks.
// A size mismatch fails with Poco::AssertionViolationException, as in the platform.
#pragma once

#include <string>

#include "platform/util/basic_virtual_fs.h"

namespace Harbex {

struct VfsTraits {
  static constexpr const char* kLogName = "Harbex::VirtualFS";
  [[noreturn]] static void loadFailed();
  [[noreturn]] static void notAnArchive(const std::string& path);
  [[noreturn]] static void directoryFailed();
  [[noreturn]] static void notLoaded();
  [[noreturn]] static void fileNotFound();
  static std::string nativePath(const std::string& path) { return path; }
};

}  // namespace Harbex

extern template class Nelvor::Util::BasicVirtualFS<Harbex::VfsTraits>;

namespace Harbex {

class VirtualFS : public Nelvor::Util::BasicVirtualFS<VfsTraits> {};

}  // namespace Harbex
