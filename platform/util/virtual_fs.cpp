#include "platform/util/virtual_fs.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Glob.h>
#include <Poco/InflatingStream.h>
#include <Poco/Logger.h>
#include <Poco/StreamCopier.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipException.h>
#include <Poco/Zip/ZipLocalFileHeader.h>
#include <Poco/Zip/ZipStream.h>

#include "platform/data/exceptions.h"
#include "platform/util/path.h"

namespace Nelvor::Util {

VirtualFS::VirtualFS() = default;

VirtualFS::~VirtualFS() { close(); }

void VirtualFS::close() {
  path_.clear();
  if (file_) file_->close();
  file_.reset();
  archive_.reset();
}

void VirtualFS::setArchive(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (archive_ && path == path_) return;
  close();
  const std::string native = nativePath(path);
  Poco::File file(native);
  if (path.empty() || !file.exists() || !file.isFile()) throw VFSFileLoadFailed();
  auto stream = std::make_shared<std::ifstream>(native, std::ios::binary);
  if (!stream->is_open() || stream->fail()) throw VFSFileLoadFailed();
  // The zip reader takes any bytes for an archive without members; refuse what does not begin
  // as a zip archive (a local file header, or the end record of an empty archive).
  char signature[4] = {};
  stream->read(signature, sizeof signature);
  if (stream->gcount() != 4 || signature[0] != 'P' || signature[1] != 'K' ||
      !((signature[2] == 3 && signature[3] == 4) || (signature[2] == 5 && signature[3] == 6))) {
    throw Poco::Zip::ZipException("Not a zip archive", path);
  }
  stream->seekg(0);
  archive_ = std::make_shared<Poco::Zip::ZipArchive>(*stream);
  file_ = std::move(stream);
  path_ = path;
}

std::string VirtualFS::getArchive() const {
  std::lock_guard lock(mutex_);
  return path_;
}

void VirtualFS::getArchiveMembers(std::vector<std::string>& names, const std::string& pattern) {
  std::lock_guard lock(mutex_);
  if (!archive_) return;
  Poco::Glob glob(pattern.empty() ? "*" : pattern);
  for (auto it = archive_->headerBegin(); it != archive_->headerEnd(); ++it) {
    if (glob.match(it->first)) names.push_back(it->first);
  }
}

const Poco::Zip::ZipLocalFileHeader& VirtualFS::findMember(const std::string& name,
                                                           const char* operation) {
  if (!archive_) {
    Poco::Logger::get("VirtualFS")
        .error(std::string(operation) + ": VFS is not loaded. Unable to read " + name);
    throw VFSNotLoaded();
  }
  auto it = archive_->findHeader(name);
  if (it == archive_->headerEnd()) throw VFSFileNotFound();
  file_->clear();
  return it->second;
}

void VirtualFS::readFile(const std::string& name, std::stringstream& out, std::uint32_t& size) {
  std::lock_guard lock(mutex_);
  const auto& header = findMember(name, "Nelvor::Util::VirtualFS::readFile");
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

void VirtualFS::readFileGZ(const std::string& name, std::stringstream& out, std::uint32_t& size) {
  std::lock_guard lock(mutex_);
  const auto& header = findMember(name, "Nelvor::Util::VirtualFS::readFileGZ");
  Poco::Zip::ZipInputStream member(*file_, header, true);
  Poco::InflatingInputStream gzip(member, Poco::InflatingStreamBuf::STREAM_GZIP);
  Poco::StreamCopier::copyStream(gzip, out, 8192);
  size = static_cast<std::uint32_t>(out.str().size());
}

}  // namespace Nelvor::Util
