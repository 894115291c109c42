#include "platform/system/zip_install.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/MultipartReader.h>
#include <Poco/NullStream.h>
#include <Poco/StreamCopier.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipException.h>
#include <Poco/Zip/ZipStream.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/compat/compat.h"
#include "platform/util/path.h"
#include "platform/util/zip_archive.h"

namespace Nelvor::System {

namespace {

constexpr const char* kInstallZip = "Nelvor::System::UserManager::onInstallZip";
constexpr const char* kUpload = "upload.zip";

Poco::Logger& logger() { return Poco::Logger::get("UserManager"); }

// The zip archives of a multipart body whose first line is its boundary, in order.
std::vector<std::string> multipartContents(const std::string& body) {
  const std::size_t eol = body.find('\n');
  std::string boundary = body.substr(0, eol);
  if (!boundary.empty() && boundary.back() == '\r') boundary.pop_back();
  if (eol == std::string::npos || !boundary.starts_with("--") || boundary.size() == 2) {
    throw ZipRefused{};
  }
  std::istringstream in(body);
  Poco::Net::MultipartReader reader(in, boundary.substr(2));
  std::vector<std::string> parts;
  while (reader.hasNextPart()) {
    // A 0xff byte where the reader looks for the end of a line is taken for the end of the body,
    // after which the reader offers empty parts for ever: a part that reads nothing refuses it.
    const std::istream::pos_type before = in.tellg();
    Poco::Net::MessageHeader header;
    reader.nextPart(header);
    std::string content;
    Poco::StreamCopier::copyToString(reader.stream(), content);
    if (in.tellg() == before) throw ZipRefused{};
    parts.push_back(std::move(content));
  }
  return parts;
}

// Checks every entry of one archive before anything is written: a name that would land outside
// the working folder, a file entry not found under its slashed name, or one that cannot be read
// whole refuses the archive.
void checkArchive(std::istream& in) {
  const Poco::Zip::ZipArchive zip = Util::readZipArchive(in);
  for (auto it = zip.headerBegin(); it != zip.headerEnd(); ++it) {
    const std::string& name = it->first;
    logger().trace("==== Install " + name);
    if (!Util::isContainedEntryName(name)) {
      logger().error(std::string(kInstallZip) + ": Refused entry " + name);
      throw ZipRefused{};
    }
    if (it->second.isDirectory()) continue;
    if (zip.findHeader(Util::convertPathToNonNative(name)) == zip.headerEnd()) {
      logger().trace(std::string(kInstallZip) + ": File " + Util::convertPathToNonNative(name) +
                     " is not found in archive ");
      throw ZipRefused{};
    }
    // A member cut short or damaged shows when it is read whole.
    in.clear();
    Poco::Zip::ZipInputStream member(in, it->second, true);
    Poco::NullOutputStream discard;
    if (static_cast<std::uint64_t>(Poco::StreamCopier::copyStream(member, discard, 8192)) !=
        it->second.getUncompressedSize()) {
      throw Poco::Zip::ZipException("incomplete member", name);
    }
  }
}

void makeFolder(const std::string& path) {
  if (path.empty()) return;
  try {
    Poco::File folder(Util::nativePath(path));
    if (!folder.exists()) folder.createDirectories();
  } catch (const Poco::Exception&) {
  }
  if (!Poco::File(Util::nativePath(path)).exists()) {
    logger().error("Failed creating InstallZip directory!");
  }
}

// Writes the entries of one checked archive below the working folder.
void extractArchive(const std::string& content) {
  std::istringstream in(content);
  const Poco::Zip::ZipArchive zip = Util::readZipArchive(in);
  for (auto it = zip.headerBegin(); it != zip.headerEnd(); ++it) {
    const std::string name = Util::convertPathToNonNative(it->first);
    if (it->second.isDirectory()) {
      makeFolder(name);
      continue;
    }
    std::string last, folder;
    Util::splitFolder(name, last, folder);
    makeFolder(folder);
    std::ofstream out(hx::compat::Utf8Path(Util::nativePath(name)),
                      std::ios::binary | std::ios::trunc);
    in.clear();
    Poco::Zip::ZipInputStream member(in, it->second, true);
    const std::streamsize written = Poco::StreamCopier::copyStream(member, out, 8192);
    if (static_cast<std::uint64_t>(written) != it->second.getUncompressedSize() || !out) {
      throw Poco::Zip::ZipException("incomplete member", name);
    }
  }
}

}  // namespace

void removeZipUpload() {
  try {
    Poco::File upload(kUpload);
    if (upload.exists()) upload.remove();
  } catch (const Poco::Exception& e) {
    logger().error(std::string(kInstallZip) + ": " + kUpload + " not deleted: " + e.message());
  }
}

// Every part of the body goes through "upload.zip" and is checked; only when all of them pass is
// anything extracted.
void installZipBody(const std::string& body) {
  std::vector<std::string> parts = multipartContents(body);
  for (const std::string& part : parts) {
    {
      std::ofstream upload(hx::compat::Utf8Path(kUpload), std::ios::binary | std::ios::trunc);
      upload.write(part.data(), static_cast<std::streamsize>(part.size()));
      if (!upload) throw ZipRefused{};
    }
    std::ifstream in(hx::compat::Utf8Path(kUpload), std::ios::binary);
    if (!in) throw ZipRefused{};
    checkArchive(in);
  }
  removeZipUpload();
  for (const std::string& part : parts) extractArchive(part);
}

}  // namespace Nelvor::System
