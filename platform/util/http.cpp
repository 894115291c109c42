#include "platform/util/http.h"

#include <Poco/File.h>
#include <Poco/Logger.h>
#include <tinyxml.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "pkg/compat/compat.h"
#include "platform/data/exception.h"
#include "platform/misc/xml_text.h"
#include "platform/util/message_util.h"
#include "platform/util/path.h"
#include "platform/util/virtual_fs.h"
#include "platform/util/xml.h"

namespace Nelvor::Util {

namespace {

const char kMissingFile[] = "Error: Cannot find file...";

// The member's bytes, or nothing when the archive file does not exist or the archive or member
// cannot be read (logged on "root").
std::optional<std::string> readVfsMember(const std::string& archive, const std::string& member) {
  if (!Poco::File(nativePath(archive)).exists()) return std::nullopt;
  try {
    VirtualFS vfs;
    vfs.setArchive(archive);
    std::stringstream bytes;
    std::uint32_t size = 0;
    vfs.readFile(member, bytes, size);
    return bytes.str();
  } catch (const Nelvor::Exception& e) {
    Poco::Logger::get("root").error(std::string("Nelvor::Util::HTTP::loadVfsFile") +
                                    "Exception " + e.displayText());
  }
  return std::nullopt;
}

}  // namespace

std::string HTTP::getHTTPContentType(const std::string& path) {
  static const std::map<std::string, std::string> kTypes = {
      {"png", "image/png"}, {"html", "text/html"}, {"htm", "text/html"}, {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"}, {"xml", "text/xml"}, {"gif", "image/gif"}, {"tiff", "image/tiff"},
      {"css", "text/css"}, {"ico", "image/x-icon"}, {"txt", "text/plain"},
      {"pdf", "application/pdf"}, {"js", "text/javascript"}, {"doc", "application/msword"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"mp3", "audio/mpeg"}, {"mov", "video/quicktime"}, {"mp4", "video/mp4"},
      {"mkv", "video/mkv"}, {"m4v", "video/x-m4v"}, {"wmv", "video/x-ms-wmv"},
      {"mpeg", "video/mpeg"}, {"mpg", "video/mpeg"}, {"avi", "video/x-msvideo"},
      {"cr2", "image/raw"}, {"nef", "image/raw"}, {"crw", "image/raw"}, {"raf", "image/raw"},
      {"pef", "image/raw"}, {"arw", "image/raw"}, {"zip", "application/zip"},
      {"webm", "video/webm"}, {"ogv", "video/ogg"}, {"ogg", "application/ogg"},
      {"m3u8", "application/x-mpegURL"}, {"ts", "video/MP2T"}, {"vob", "video/dvd"},
      {"xvid", "video/x-divx"}, {"flv", "video/x-flv"}, {"3gp", "video/3gpp"},
      {"swf", "application/x-shockwave-flash"}, {"divx", "video/divx"},
      {"woff", "application/x-font-woff"},
  };
  std::size_t slash = path.find_last_of("\\/");
  std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  std::size_t dot = leaf.rfind('.');
  std::string extension = dot == std::string::npos ? "" : leaf.substr(dot + 1);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto it = kTypes.find(extension);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

std::string HTTP::escape(const std::string& text) { return Misc::encodeXml(text); }

std::string HTTP::getXMLResult(const std::string& type, int result, const std::string& message) {
  return "<commands><command><type>" + escape(type) + "</type><result>" + std::to_string(result) +
         "</result><message>" + escape(message) + "</message></command></commands>";
}

std::string HTTP::getXMLResult(const std::string& type, bool result, const std::string& message) {
  return getXMLResult(type, result ? 1 : 0, message);
}

bool HTTP::parseXMLResult(const std::string& text, std::string& type, bool& result,
                          std::string& message) {
  TiXmlDocument doc;
  if (!parseXmlDocument(doc, text)) return false;
  TiXmlNode* commands = doc.FirstChild("commands");
  if (!commands || !commands->ToElement()) return false;
  TiXmlElement* command = commands->FirstChildElement("command");
  if (!command) return false;
  auto textOf = [command](const char* name) -> const char* {
    TiXmlElement* e = command->FirstChildElement(name);
    return e ? e->GetText() : nullptr;
  };
  if (const char* t = textOf("type")) type = t;
  if (const char* m = textOf("message")) message = m;
  if (const char* r = textOf("result")) result = std::strtol(r, nullptr, 10) == 1;
  return true;
}

void HTTP::loadFile(std::shared_ptr<Data::Message>& message, const std::string& path) {
  std::string contentType = getHTTPContentType(path);
  std::string native = nativePath(path);
  std::ifstream in;
  if (Poco::File(native).exists()) in.open(hx::compat::Utf8Path(native), std::ios::binary);
  if (!in.is_open() || in.fail()) {
    message->setRawData(kMissingFile, sizeof kMissingFile - 1);
    contentType = "text/html";
  } else {
    std::ostringstream buffer;
    char block[8192];
    while (in.read(block, sizeof block) || in.gcount() > 0) buffer.write(block, in.gcount());
    std::string bytes = buffer.str();
    message->setRawData(bytes.data(), bytes.size());
  }
  MessageUtil::addHTTPResponse(message, 200, contentType);
}

void HTTP::loadRawData(std::shared_ptr<Data::Message>& message,
                       const std::shared_ptr<Data::RawData>& raw, const std::string& contentType) {
  message->setRawData(reinterpret_cast<const char*>(raw->getRawData()), raw->getTotalBytes());
  MessageUtil::addHTTPResponse(message, 200, contentType);
}

void HTTP::loadVfsFile(std::shared_ptr<Data::Message>& message, const std::string& archive,
                       const std::string& member) {
  std::string contentType = getHTTPContentType(member);
  if (std::optional<std::string> bytes = readVfsMember(archive, member)) {
    if (!bytes->empty()) message->setRawData(bytes->data(), bytes->size());
  } else {
    message->setRawData(kMissingFile, sizeof kMissingFile - 1);
    contentType = "text/html";
  }
  MessageUtil::addHTTPResponse(message, 200, contentType);
}

void HTTP::loadVfsFile(std::shared_ptr<Data::RawData>& raw, const std::string& archive,
                       const std::string& member) {
  std::optional<std::string> bytes = readVfsMember(archive, member);
  if (bytes && !bytes->empty()) {
    raw = std::make_shared<Data::RawData>(
        reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(), true);
  }
}

}  // namespace Nelvor::Util
