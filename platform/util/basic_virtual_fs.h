// util/basic_virtual_fs.h: the read-only file system over one zip archive, shared by the
// platform's build (Nelvor::Util::VirtualFS) and the API client's (Harbex::VirtualFS).
//
// The two builds differ only in how they fail and in their log names; `Traits` says both:
//   static constexpr const char* kLogName;    // "Nelvor::Util::VirtualFS", ...
//   [[noreturn]] static void loadFailed();     // no such file, or it cannot be opened
//   [[noreturn]] static void notAnArchive(const std::string& path);  // no zip signature
//   [[noreturn]] static void directoryFailed();  // called inside the zip reader's catch block
//   [[noreturn]] static void notLoaded();
//   [[noreturn]] static void fileNotFound();
//   static std::string nativePath(const std::string& path);
//
// The archive's directory is read once, when the archive is set; members are inflated on demand
// from the archive file, which stays open, each into memory whole. Member names are compared
// exactly as the archive stores them. One object may be shared between threads: its operations
// run one after another under the object's recursive mutex.
#pragma once

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Glob.h>
#include <Poco/InflatingStream.h>
#include <Poco/Logger.h>
#include <Poco/StreamCopier.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipLocalFileHeader.h>
#include <Poco/Zip/ZipStream.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/compat/compat.h"

namespace Nelvor::Util {

template <class Traits>
class BasicVirtualFS {
 public:
  BasicVirtualFS() = default;
  ~BasicVirtualFS() { close(); }
  BasicVirtualFS(const BasicVirtualFS&) = delete;
  BasicVirtualFS& operator=(const BasicVirtualFS&) = delete;

  // Opens the archive at the path; the path that is open already is not read again. Fails (see
  // Traits) when there is no such file, it cannot be opened or it holds no zip directory. After
  // a failure no archive is open.
  void setArchive(const std::string& path);
  // The path of the open archive; empty when none is open.
  std::string getArchive() const;
  // Appends the names of the members that match the glob pattern ("*" also crosses "/"; an
  // empty pattern means "*"), in ascending byte order. Nothing is appended when no archive is
  // open.
  void getArchiveMembers(std::vector<std::string>& names, const std::string& pattern);
  // Inflates the member into `out` (an empty stream) and gives its size. Fails with notLoaded
  // (logged on "VirtualFS") without an archive and with fileNotFound without such a member; a
  // size other than the directory's is logged and fails with Poco::AssertionViolationException.
  void readFile(const std::string& name, std::stringstream& out, std::uint32_t& size);
  // The same for a member that is itself a gzip file: `out` receives its decompressed content.
  void readFileGZ(const std::string& name, std::stringstream& out, std::uint32_t& size);

 private:
  const Poco::Zip::ZipLocalFileHeader& findMember(const std::string& name, const char* operation);
  void close() {
    path_.clear();
    if (file_) file_->close();
    file_.reset();
    archive_.reset();
  }

  std::string path_;
  std::shared_ptr<Poco::Zip::ZipArchive> archive_;
  std::shared_ptr<std::ifstream> file_;
  mutable std::recursive_mutex mutex_;
};

template <class Traits>
void BasicVirtualFS<Traits>::setArchive(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (archive_ && path == path_) return;
  close();
  const std::string native = Traits::nativePath(path);
  Poco::File file(native);
  if (path.empty() || !file.exists() || !file.isFile()) Traits::loadFailed();
  auto stream = std::make_shared<std::ifstream>(hx::compat::Utf8Path(native), std::ios::binary);
  if (!stream->is_open() || stream->fail()) Traits::loadFailed();
  // The zip reader takes any bytes for an archive without members; refuse what does not begin
  // as a zip archive (a local file header, or the end record of an empty archive).
  char signature[4] = {};
  stream->read(signature, sizeof signature);
  if (stream->gcount() != 4 || signature[0] != 'P' || signature[1] != 'K' ||
      !((signature[2] == 3 && signature[3] == 4) || (signature[2] == 5 && signature[3] == 6))) {
    Traits::notAnArchive(path);
  }
  stream->seekg(0);
  try {
    archive_ = std::make_shared<Poco::Zip::ZipArchive>(*stream);
  } catch (const Poco::Exception&) {
    Traits::directoryFailed();
  }
  file_ = std::move(stream);
  path_ = path;
}

template <class Traits>
std::string BasicVirtualFS<Traits>::getArchive() const {
  std::lock_guard lock(mutex_);
  return path_;
}

template <class Traits>
void BasicVirtualFS<Traits>::getArchiveMembers(std::vector<std::string>& names,
                                               const std::string& pattern) {
  std::lock_guard lock(mutex_);
  if (!archive_) return;
  Poco::Glob glob(pattern.empty() ? "*" : pattern);
  for (auto it = archive_->headerBegin(); it != archive_->headerEnd(); ++it) {
    if (glob.match(it->first)) names.push_back(it->first);
  }
}

template <class Traits>
const Poco::Zip::ZipLocalFileHeader& BasicVirtualFS<Traits>::findMember(const std::string& name,
                                                                        const char* operation) {
  if (!archive_) {
    Poco::Logger::get("VirtualFS")
        .error(std::string(Traits::kLogName) + "::" + operation +
               ": VFS is not loaded. Unable to read " + name);
    Traits::notLoaded();
  }
  auto it = archive_->findHeader(name);
  if (it == archive_->headerEnd()) Traits::fileNotFound();
  file_->clear();
  return it->second;
}

template <class Traits>
void BasicVirtualFS<Traits>::readFile(const std::string& name, std::stringstream& out,
                                      std::uint32_t& size) {
  std::lock_guard lock(mutex_);
  const auto& header = findMember(name, "readFile");
  Poco::Zip::ZipInputStream member(*file_, header, true);
  Poco::StreamCopier::copyStream(member, out, 8192);
  const std::uint64_t streamSize = out.str().size();
  if (streamSize != header.getUncompressedSize()) {
    Poco::Logger::get("VirtualFS")
        .error("File: " + name +
               " size mismatch! Uncompressed :" + std::to_string(header.getUncompressedSize()) +
               "StreamSize: " + std::to_string(streamSize));
    throw Poco::AssertionViolationException("size mismatch", name);
  }
  size = static_cast<std::uint32_t>(streamSize);
}

template <class Traits>
void BasicVirtualFS<Traits>::readFileGZ(const std::string& name, std::stringstream& out,
                                        std::uint32_t& size) {
  std::lock_guard lock(mutex_);
  const auto& header = findMember(name, "readFileGZ");
  Poco::Zip::ZipInputStream member(*file_, header, true);
  Poco::InflatingInputStream gzip(member, Poco::InflatingStreamBuf::STREAM_GZIP);
  Poco::StreamCopier::copyStream(gzip, out, 8192);
  size = static_cast<std::uint32_t>(out.str().size());
}

}  // namespace Nelvor::Util
