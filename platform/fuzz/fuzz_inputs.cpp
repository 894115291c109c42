#include "platform/fuzz/fuzz_inputs.h"

#include <Poco/Exception.h>
#include <tinyxml.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/exceptions.h"
#include "platform/data/exif_info.h"
#include "platform/data/fast_jpeg_scaler.h"
#include "platform/data/image.h"
#include "platform/data/message.h"
#include "platform/data/raw_data.h"
#include "platform/data/variant.h"
#include "platform/plugin/action_processor.h"
#include "platform/plugin/manifest.h"
#include "platform/system/request_form.h"
#include "platform/system/zip_install.h"
#include "platform/util/error_log.h"
#include "platform/util/http.h"
#include "platform/util/po_loader.h"
#include "platform/util/xml.h"

namespace Nelvor::Fuzz {

namespace {
[[noreturn]] void broken(const char* what) {
  // An invariant of a round trip broke: make it a finding.
  (void)what;
  std::abort();
}

// Whether a text is UTF-8 throughout. The XML reader steps over a multi-byte character by its
// first byte's length, so a text that is not UTF-8 can take markup after it into itself: only
// UTF-8 texts (all the programs write on Windows, whose names are UTF-16) read back as written.
bool isUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// A scratch folder of this process with one empty folder `inner` in it, made afresh for each
// input. Whatever an archive writes must stay inside `inner`: the scratch folder holds nothing
// else afterwards, and `inner` no more bytes than a deflated input of `size` bytes can give.
class Scratch {
 public:
  Scratch(const char* kind, std::size_t size) : size_(size) {
    top_ = std::filesystem::temp_directory_path() /
           (std::string("hx_") + kind + "_fuzz_" + std::to_string(::getpid()));
    std::filesystem::remove_all(top_);
    std::filesystem::create_directories(inner());
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(top_, ec);
  }
  std::filesystem::path inner() const { return top_ / "inner"; }

  void check() const {
    for (const auto& entry : std::filesystem::directory_iterator(top_)) {
      if (entry.path().filename() != "inner") broken("written outside the folder");
    }
    std::uintmax_t total = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(inner())) {
      if (entry.is_regular_file() && !entry.is_symlink()) total += entry.file_size();
    }
    // Deflate gives at most 1032 bytes for each byte it reads.
    if (total > 1032 * static_cast<std::uintmax_t>(size_) + 4096) broken("inflated too much");
  }

 private:
  std::filesystem::path top_;
  std::size_t size_;
};
}  // namespace

void message(const std::uint8_t* data, std::size_t size) {
  std::vector<unsigned char> bytes(data, data + size);
  try {
    Data::Message parsed(bytes.empty() ? nullptr : bytes.data(), bytes.size());
    std::shared_ptr<Data::RawData> out;
    parsed.flatten(out);
    Data::Message again(out->getRawData(), out->getTotalBytes());
    if (again.getOperation() != parsed.getOperation() ||
        again.getSeqNumber() != parsed.getSeqNumber() ||
        again.getRawDataLen() != parsed.getRawDataLen()) {
      broken("message round trip");
    }
  } catch (const Data::MessageSerializationFailed&) {
  }
}

void variantBinary(const std::uint8_t* data, std::size_t size) {
  {
    auto in = std::make_shared<Data::RawData>(data, size, true);
    Data::VariantTable table;
    if (table.read(in)) {
      auto out = std::make_shared<Data::RawData>(table.getSize());
      if (!table.write(out) || out->getRemainingBytes() != 0) broken("table size");
    }
  }
  {
    auto in = std::make_shared<Data::RawData>(data, size, true);
    Data::VariantRow row;
    if (row.read(in)) {
      auto out = std::make_shared<Data::RawData>(row.getSize());
      if (!row.write(out) || out->getRemainingBytes() != 0) broken("row size");
    }
  }
}

void variantXml(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  TiXmlDocument doc;
  const bool parsed = Util::parseXmlDocument(doc, text);
  // What the reader built, even of a text it then found wrong, stays within the nesting bound.
  std::size_t deepest = 0;
  std::vector<std::pair<const TiXmlNode*, std::size_t>> todo{{&doc, 0}};
  while (!todo.empty()) {
    const auto [node, depth] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, depth);
    for (const TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling()) {
      todo.emplace_back(child, depth + (child->ToElement() ? 1 : 0));
    }
  }
  if (deepest > Util::kMaxXmlDepth) broken("xml depth");
  if (!parsed) return;
  TiXmlElement* root = doc.FirstChildElement();
  if (!root) return;
  try {
    Data::VariantRow row;
    row.fromXML(root);
    TiXmlElement copy("variantrow");
    row.toXML(&copy);
  } catch (const Poco::AssertionViolationException&) {
    // An unknown type text.
  }
  try {
    for (TiXmlElement* child = root->FirstChildElement(); child;
         child = child->NextSiblingElement()) {
      if (child->Attribute("name")) {
        Data::VariantRow row;
        row.fromXML(child);
      }
    }
  } catch (const Poco::AssertionViolationException&) {
  }
}

void poFile(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  Util::PoLoader loader("fuzz");
  if (!loader.parse(in) || !loader.isLoaded()) broken("po parse result");
  if (loader.size() > loader.getCount()) broken("po count");
  const std::string xml = loader.getTranslationXML();
  if (xml.rfind("<translations>", 0) != 0) broken("po xml start");
  // Bytes that XML forbids may sit in a table read from any file; the document is checked only
  // for texts the parser can hold.
  bool plain = true;
  for (unsigned char c : xml) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') plain = false;
  }
  if (plain && xml.find('\0') == std::string::npos) {
    TiXmlDocument doc;
    doc.Parse(xml.c_str(), nullptr, TIXML_ENCODING_UNKNOWN);
    if (doc.Error()) broken("po xml parse");
  }
}

void manifest(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Plugin::Manifest relaxed;
  relaxed.loadDataInMemory(text, false);
  Plugin::Manifest strict;
  if (!strict.loadDataInMemory(text, true)) return;
  // Control bytes and bytes beyond ASCII are not carried through a write unchanged by the XML
  // library (a zero byte ends a text, a carriage return becomes a line feed).
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t' && c != '\n') || c >= 0x80) return;
  }
  // Nor is a bare ampersand: the reader drops it, and blanks on both sides of it stay two blanks
  // that the next read condenses into one.
  for (std::size_t at = text.find('&'); at != std::string::npos; at = text.find('&', at + 1)) {
    const std::string_view rest = std::string_view(text).substr(at + 1);
    bool entity = rest.starts_with('#');
    for (const char* name : {"amp;", "lt;", "gt;", "quot;", "apos;"}) {
      entity |= rest.starts_with(name);
    }
    if (!entity) return;
  }
  // Only manifests without signed content read here (no key verifies anything else), so the
  // copy written without signatures must read back the same.
  const std::string path = "/tmp/hx_manifest_fuzz_" + std::to_string(::getpid()) + ".xml";
  if (!strict.writeData(path)) return;
  Plugin::Manifest again;
  const bool read = again.loadData(path, true);
  std::remove(path.c_str());
  if (!read || again.generateContentForSignature() != strict.generateContentForSignature() ||
      again.generateActionContentForSignature() != strict.generateActionContentForSignature() ||
      again.getMetaData().Name != strict.getMetaData().Name ||
      again.getSharedLibraryList() != strict.getSharedLibraryList()) {
    broken("manifest round trip");
  }
}

void errorLog(const std::uint8_t* data, std::size_t size) {
  std::vector<unsigned char> bytes(data, data + size);
  try {
    Util::ErrorLog parsed(bytes.empty() ? nullptr : bytes.data(), bytes.size());
    std::shared_ptr<Data::RawData> out;
    parsed.toRawData(out);
    Util::ErrorLog again(out->getRawData(), out->getTotalBytes());
    if (again.getTitle() != parsed.getTitle() || again.getDetail() != parsed.getDetail() ||
        again.getId() != parsed.getId() || again.records().size() != parsed.records().size()) {
      broken("error log round trip");
    }
  } catch (const Util::ErrorLogSerializationFailed&) {
  }
}

void jpegThumbnail(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > static_cast<std::size_t>(INT32_MAX)) return;
  // The media job's thumbnail, large thumbnail and slide sizes.
  const int sizes[][2] = {{128, 128}, {600, 600}, {2048, 1536}};
  for (const auto& wanted : sizes) {
    Data::FastJpegScaler* scaler = Data::FastJpegScaler::openMemory(data, static_cast<int>(size));
    if (!scaler) return;
    scaler->setDecodeSize(wanted[0], wanted[1]);
    scaler->setQuality(80);
    unsigned char* out = nullptr;
    int outSize = 0;
    scaler->setMemoryOutput(&out, &outSize);
    if (scaler->encode() == Data::FastJpegScaler::kDone && (!out || outSize <= 0)) std::abort();
    Data::FastJpegScaler::freePixels(out);
    Data::FastJpegScaler::close(scaler);
  }
}

void exif(const std::uint8_t* data, std::size_t size) {
  if (size > UINT32_MAX) return;
  Data::EXIFInfo info;
  info.parseFrom(data, static_cast<std::uint32_t>(size));
  Data::EXIFInfo segment;
  segment.parseFromEXIFSegment(data, static_cast<std::uint32_t>(size));
}

void xmlReply(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    std::string type, message;
    bool result = false;
    if (!Util::HTTP::parseXMLResult(text, type, result, message)) return;
    if (!isUtf8(type) || !isUtf8(message)) return;
    std::string typeAgain, messageAgain;
    bool resultAgain = !result;
    if (!Util::HTTP::parseXMLResult(Util::HTTP::getXMLResult(type, result, message), typeAgain,
                                    resultAgain, messageAgain) ||
        resultAgain != result) {
      broken("envelope result");
    }
    return;
  }
  TiXmlDocument doc;
  if (!Util::parseXmlDocument(doc, text)) return;
  const TiXmlElement* list = doc.FirstChildElement("PluginList");
  if (!list) return;
  for (const TiXmlElement* entry = list->FirstChildElement(); entry;
       entry = entry->NextSiblingElement()) {
    Plugin::Manifest::ManifestData meta;
    Plugin::Manifest::loadMetaData(entry, meta);
  }
}

void pluginUpload(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string body = rest;
  if (data[0] % 2 != 0) {
    body =
        "--hxfuzz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.zip\"\r\n"
        "Content-Type: application/zip\r\n\r\n" +
        rest + "\r\n--hxfuzz--\r\n";
  }
  Scratch scratch("plugin_upload", size);
  // The installation unpacks into the working folder.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(scratch.inner());
  try {
    System::installZipBody(body);
  } catch (const System::ZipRefused&) {
  } catch (const Poco::Exception&) {
  } catch (const std::exception&) {
  }
  System::removeZipUpload();
  std::filesystem::current_path(before);
  scratch.check();
}

void actionUnzip(const std::uint8_t* data, std::size_t size) {
  Scratch scratch("action_unzip", size);
  {
    std::ofstream out(scratch.inner() / "archive.zip", std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto action = std::make_shared<Plugin::ManifestActionData>();
  action->When = "post";
  action->State = "install";
  action->Operation = "unzip";
  action->Argument = "archive.zip";
  Plugin::ActionProcessor().processAction("post", "install", scratch.inner().string(), {action});
  scratch.check();
}

void imageDecode(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::string raw = std::filesystem::temp_directory_path() /
                          ("hx_image_fuzz_" + std::to_string(::getpid()) + ".cr2");
  try {
    std::unique_ptr<Data::Image> image;
    if (data[0] % 2 == 0) {
      auto bytes = std::make_shared<Data::RawData>(data + 1, size - 1, true);
      image =
          std::make_unique<Data::Image>(Data::IMAGE_TYPE_PNG, bytes, Data::IMAGE_FLAG_FULL_DECODE);
    } else {
      {
        std::ofstream out(raw, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data) + 1, static_cast<std::streamsize>(size - 1));
      }
      image = std::make_unique<Data::Image>(raw);
    }
    if (image->resizeImage(128, 128)) {
      std::shared_ptr<Data::RawData> out;
      image->saveToRawData(Data::IMAGE_TYPE_JPEG, out);
    }
  } catch (const Data::ImageException&) {
  } catch (const Poco::Exception&) {
  } catch (const std::exception&) {
  }
  std::remove(raw.c_str());
}

void requestForms(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool fromBody = data[0] % 2 != 0;
  Data::Message request("Fuzz", "UserManager", "getconfigitem");
  if (fromBody) {
    request.setRawData(text.data(), text.size());
  } else {
    request["HTTPRequest"]["HTTPRequest"] = Data::VariantField(text);
  }
  try {
    const auto form = System::requestForm(request, fromBody);
    std::size_t count = 0;
    for (const auto& [name, value] : *form) {
      if (!form->has(name) || value.size() > text.size()) broken("form field");
      ++count;
    }
    if (count > text.size() + 1) broken("form field count");
  } catch (const Poco::Exception&) {
    // A query that is no form: too many fields, or one too long.
  }
}

}  // namespace Nelvor::Fuzz
