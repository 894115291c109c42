// util/virtual_fs.h: reads the members of one zip archive in place, without unpacking it.
//
// The archive's directory is read once, when the archive is set; members are inflated on demand
// from the archive file, which stays open, each into memory whole. Member names are compared
// exactly as the archive stores them. One object may be shared between threads: its operations
// run one after another under the object's recursive mutex.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace Poco::Zip {
class ZipArchive;
class ZipLocalFileHeader;
}  // namespace Poco::Zip

namespace Nelvor::Util {

class VirtualFS {
 public:
  VirtualFS();
  ~VirtualFS();
  VirtualFS(const VirtualFS&) = delete;
  VirtualFS& operator=(const VirtualFS&) = delete;

  // Opens the archive at the path (a Windows-form text); the path that is open already is not
  // read again. Throws VFSFileLoadFailed when there is no such file or it cannot be opened; the
  // zip reader's own error passes for a file that is not a zip archive. After a failure no
  // archive is open.
  void setArchive(const std::string& path);
  // The path of the open archive; empty when none is open.
  std::string getArchive() const;
  // Appends the names of the members that match the glob pattern ("*" also crosses "/"; an
  // empty pattern means "*"), in ascending byte order. Nothing is appended when no archive is
  // open.
  void getArchiveMembers(std::vector<std::string>& names, const std::string& pattern);
  // Inflates the member into `out` (an empty stream) and gives its size. Throws VFSNotLoaded
  // (logged on "VirtualFS") without an archive and VFSFileNotFound without such a member.
  void readFile(const std::string& name, std::stringstream& out, std::uint32_t& size);
  // The same for a member that is itself a gzip file: `out` receives its decompressed content.
  void readFileGZ(const std::string& name, std::stringstream& out, std::uint32_t& size);

 private:
  // The member's header, after the checks both reads share.
  const Poco::Zip::ZipLocalFileHeader& findMember(const std::string& name, const char* operation);
  void close();

  std::string path_;
  std::shared_ptr<Poco::Zip::ZipArchive> archive_;
  std::shared_ptr<std::ifstream> file_;
  mutable std::recursive_mutex mutex_;
};

}  // namespace Nelvor::Util
