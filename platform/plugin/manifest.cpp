#include "platform/plugin/manifest.h"

#include <Poco/Environment.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/RegularExpression.h>
#include <tinyxml.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "pkg/compat/compat.h"
#include "platform/misc/xml_text.h"
#include "platform/util/checksums.h"
#include "platform/util/path.h"
#include "platform/util/signature_verifier.h"
#include "platform/util/xml.h"

namespace Nelvor::Plugin {

namespace {

Poco::Logger& logger() { return Poco::Logger::get("Manifest"); }

// The text of the first child element of that name, when it exists and has text.
const char* childText(const TiXmlElement* parent, const char* name) {
  const TiXmlElement* child = parent->FirstChildElement(name);
  return child ? child->GetText() : nullptr;
}

std::string attribute(const TiXmlElement* element, const char* name) {
  const char* value = element->Attribute(name);
  return value ? value : "";
}

std::string text(const TiXmlElement* element) {
  const char* value = element->GetText();
  return value ? value : "";
}

// The pattern is found anywhere in the subject; a pattern that does not compile matches nothing.
bool found(const std::string& pattern, const std::string& subject) {
  try {
    Poco::RegularExpression re(pattern);
    Poco::RegularExpression::Match match;
    return re.match(subject, 0, match) > 0;
  } catch (const Poco::Exception&) {
    return false;
  }
}

// The written document, one element per line with one tab per level, as text: values go through
// the one escaping of data texts, so that a "&#x41;" in a name is written as such and reads back
// unchanged (the XML library's own printer would copy it raw, and it would read back as "A").
std::string indent(int depth) { return std::string(static_cast<std::size_t>(depth), '\t'); }

std::string attribute(const char* name, const std::string& value) {
  return std::string(" ") + name + "=\"" + Misc::encodeXmlPath(value) + "\"";
}

void addTextElement(std::string& out, int depth, const char* name, const std::string& value,
                    const std::string& attributes = "") {
  out += indent(depth) + "<" + name + attributes + ">" + Misc::encodeXmlPath(value) + "</" + name +
         ">\n";
}

// An element holding other elements; without children it is written as an empty element.
void addContainer(std::string& out, int depth, const char* name, const std::string& children) {
  if (children.empty()) {
    out += indent(depth) + "<" + name + " />\n";
  } else {
    out += indent(depth) + "<" + name + ">\n" + children + indent(depth) + "</" + name + ">\n";
  }
}

void addSignature(std::string& out, const char* name, const Manifest::SignatureData& data) {
  if (data.SignatureValue.empty()) return;
  std::string children;
  addTextElement(children, 2, "SignatureIndex", data.SignatureIndex);
  addTextElement(children, 2, "SignatureValue", data.SignatureValue);
  addContainer(out, 1, name, children);
}

bool verify(const std::string& content, const Manifest::SignatureData& v1,
            const Manifest::SignatureData& v2) {
  if (!v2.SignatureValue.empty()) {
    return Util::SignatureVerifier::verifySignatureV2(content, v2.SignatureValue,
                                                      Manifest::verificationKey());
  }
  return Util::SignatureVerifier::verifySignature(content, v1.SignatureValue,
                                                  Manifest::verificationKey());
}

}  // namespace

// ---- ManifestFileData ----

ManifestFileData::ManifestFileData(const std::string& fileName, const std::string& checkSum,
                                   const std::string& filePath, bool executable)
    : fileName_(fileName), checkSum_(checkSum), filePath_(filePath), executable_(executable) {}
ManifestFileData::ManifestFileData(const ManifestFileData& other) = default;
ManifestFileData& ManifestFileData::operator=(const ManifestFileData& other) = default;
ManifestFileData::~ManifestFileData() = default;

bool ManifestFileData::checkCheckSum(const std::string& path, std::string& checkSum) const {
  return Util::getMD5FileChecksum(path, checkSum) && checkSum == checkSum_;
}

bool ManifestFileData::checkLogged(const std::string& path, const std::string& line) const {
  std::string sum;
  if (!checkCheckSum(path, sum)) return false;
  logger().trace(line + path);
  return true;
}

bool ManifestFileData::isLocalFileOk(const std::string& base) const {
  return checkLogged(base + filePath_, "Patcher: Local OK. Skipping : ");
}

bool ManifestFileData::isLocalReplacementFileOk(const std::string& base) const {
  return checkLogged(base + filePath_ + ".rep", "Patcher: Rep OK : ");
}

bool ManifestFileData::removeReplacement(const std::string& base) const {
  const std::string path = base + filePath_ + ".rep";
  try {
    Poco::File file(Util::nativePath(path));
    if (file.exists()) file.remove();
    return true;
  } catch (const Poco::Exception&) {
    logger().error("Error removing old replacement : " + path);
    return false;
  }
}

// ---- Manifest ----

Manifest::Manifest(const ManifestData& meta) : meta_(meta) {}

void Manifest::addFileData(const std::string& name, const std::string& checkSum,
                           const std::string& path, bool executable) {
  files_.emplace(path, std::make_shared<ManifestFileData>(name, checkSum, path, executable));
}

void Manifest::loadMetaData(const TiXmlElement* element, ManifestData& meta) {
  auto read = [element](const char* name, std::string& member) {
    if (const char* value = childText(element, name)) member = value;
  };
  read("Name", meta.Name);
  read("DisplayName", meta.DisplayName);
  read("BaseURL", meta.BaseURL);
  read("HomePageURL", meta.HomePageURL);
  read("Version", meta.Version);
  read("CompatibleVersion", meta.CompatibleVersion);
  read("OS", meta.OS);
  read("OSVersion", meta.OSVersion);
  read("Arch", meta.Arch);
  read("Vendor", meta.Vendor);
  read("Description", meta.Description);
  meta.Critical = false;
  if (const char* value = childText(element, "Critical")) {
    const std::string critical = value;
    meta.Critical = critical == "1" || critical == "true";
  }
  const char* appUrl = childText(element, "AppURL");
  meta.AppURL = appUrl ? appUrl : "";
  const char* authentication = childText(element, "Authentication");
  meta.Authentication = authentication ? authentication : "";
  const char* runtime = childText(element, "Runtime");
  meta.Runtime = runtime ? runtime : "native";

  if (meta.DisplayName.empty() && !meta.Name.empty()) {
    meta.DisplayName = meta.Name;
    const unsigned char first = static_cast<unsigned char>(meta.DisplayName[0]);
    if (first < 0x80) meta.DisplayName[0] = static_cast<char>(std::toupper(first));
  }
  if (!meta.BaseURL.empty()) {
    std::string url;
    Util::addSeparatorToURL(meta.BaseURL, url);
    meta.BaseURL = url;
  }
}

void Manifest::loadSignatureData(const TiXmlElement* element, SignatureData& data) {
  if (!element) return;
  if (const char* value = childText(element, "SignatureIndex")) data.SignatureIndex = value;
  if (const char* value = childText(element, "SignatureValue")) data.SignatureValue = value;
}

void Manifest::loadActionSignatureData(const TiXmlElement* element, SignatureData& data) {
  loadSignatureData(element, data);
}

std::string Manifest::generateContentForSignature() const {
  std::string content;
  for (const auto& [path, file] : files_) {
    content += file->getFilePath() + file->getCheckSum() + (file->isExecutable() ? "1" : "0");
  }
  return content;
}

std::string Manifest::generateActionContentForSignature() const {
  std::string content;
  for (const auto& action : actions_) {
    content += action->When + action->State + action->Operation + action->Argument;
  }
  return content;
}

bool Manifest::parse(TiXmlDocument& doc, bool verifyActions) {
  files_.clear();
  fileSignature_ = actionSignature_ = fileSignatureV2_ = actionSignatureV2_ = SignatureData{};
  meta_ = ManifestData{};
  actions_.clear();

  const TiXmlElement* root = doc.FirstChildElement("NelvorManifest");
  if (!root) return false;
  if (const TiXmlElement* meta = root->FirstChildElement("Meta")) loadMetaData(meta, meta_);
  if (meta_.Name.empty() || meta_.DisplayName.empty() || meta_.OS.empty() ||
      meta_.Version.empty()) {
    return false;
  }
  if (const TiXmlElement* files = root->FirstChildElement("Files")) {
    for (const TiXmlElement* f = files->FirstChildElement(); f; f = f->NextSiblingElement()) {
      addFileData(text(f), attribute(f, "Checksum"), attribute(f, "Path"),
                  attribute(f, "Executable") == "1");
    }
  }
  if (const TiXmlElement* libraries = root->FirstChildElement("SharedLibraries")) {
    for (const TiXmlElement* l = libraries->FirstChildElement(); l; l = l->NextSiblingElement()) {
      sharedLibraries_.push_back(text(l));
    }
  }
  if (const TiXmlElement* actions = root->FirstChildElement("Actions")) {
    for (const TiXmlElement* a = actions->FirstChildElement(); a; a = a->NextSiblingElement()) {
      actions_.push_back(std::make_shared<ManifestActionData>(ManifestActionData{
          attribute(a, "When"), attribute(a, "State"), attribute(a, "Operation"), text(a)}));
    }
  }
  loadSignatureData(root->FirstChildElement("SignatureData"), fileSignature_);
  loadSignatureData(root->FirstChildElement("SignatureDataV2"), fileSignatureV2_);

  const std::string content = generateContentForSignature();
  if (!content.empty() && !verify(content, fileSignature_, fileSignatureV2_)) {
    logger().error("Signature Mismatch on Nelvor Plugin Manfest");
    return false;
  }
  loadActionSignatureData(root->FirstChildElement("ActionSignatureData"), actionSignature_);
  loadActionSignatureData(root->FirstChildElement("ActionSignatureDataV2"), actionSignatureV2_);

  const std::string actionContent = generateActionContentForSignature();
  if (!verifyActions || actionContent.empty()) return true;
  if (!verify(actionContent, actionSignature_, actionSignatureV2_)) {
    logger().error("Action Data Signature Mismatch on Nelvor Plugin Manfest");
    return false;
  }
  return true;
}

bool Manifest::parseText(const std::string& text, bool verifyActions) {
  TiXmlDocument doc("manifest.xml");
  if (!Util::parseXmlDocument(doc, text)) return false;
  return parse(doc, verifyActions);
}

bool Manifest::loadData(const std::string& path, bool verifyActions) {
  try {
    if (path.empty()) return false;
    const std::string native = Util::nativePath(path);
    Poco::File file(native);
    if (!file.exists() || !file.isFile()) return false;
    std::ifstream in(hx::compat::Utf8Path(native), std::ios::binary);
    if (!in) return false;
    std::ostringstream body;
    body << in.rdbuf();
    return parseText(body.str(), verifyActions);
  } catch (...) {
    logger().error("Unknown Exception in Manifest::loadData ");
    return false;
  }
}

bool Manifest::loadDataInMemory(const std::string& text, bool verifyActions) {
  try {
    return parseText(text, verifyActions);
  } catch (...) {
    logger().error("Unknown Exception in Manifest::loadDataInMemory ");
    return false;
  }
}

bool Manifest::writeData(const std::string& path, const std::string& privateKeyV1,
                         const std::string& signatureIndexV1, const std::string& privateKeyV2,
                         const std::string& signatureIndexV2) {
  const std::string content = generateContentForSignature();
  const std::string actionContent = generateActionContentForSignature();
  fileSignatureV2_.SignatureIndex = signatureIndexV2;
  if (!Util::SignatureVerifier::generateSignatureV2(content, privateKeyV2,
                                                    fileSignatureV2_.SignatureValue)) {
    return false;
  }
  actionSignatureV2_.SignatureIndex = signatureIndexV2;
  if (!Util::SignatureVerifier::generateSignatureV2(actionContent, privateKeyV2,
                                                    actionSignatureV2_.SignatureValue)) {
    return false;
  }
  if (!privateKeyV1.empty()) {
    fileSignature_.SignatureIndex = signatureIndexV1;
    actionSignature_.SignatureIndex = signatureIndexV1;
    Util::SignatureVerifier::generateSignature(content, privateKeyV1,
                                               fileSignature_.SignatureValue);
    Util::SignatureVerifier::generateSignature(actionContent, privateKeyV1,
                                               actionSignature_.SignatureValue);
  }
  return writeData(path);
}

bool Manifest::writeData(const std::string& path) const {
  std::string meta;
  addTextElement(meta, 2, "Name", meta_.Name);
  addTextElement(meta, 2, "DisplayName", meta_.DisplayName);
  addTextElement(meta, 2, "BaseURL", meta_.BaseURL);
  addTextElement(meta, 2, "HomePageURL", meta_.HomePageURL);
  addTextElement(meta, 2, "Version", meta_.Version);
  addTextElement(meta, 2, "CompatibleVersion", meta_.CompatibleVersion);
  addTextElement(meta, 2, "OS", meta_.OS);
  addTextElement(meta, 2, "OSVersion", meta_.OSVersion);
  addTextElement(meta, 2, "Arch", meta_.Arch);
  addTextElement(meta, 2, "Vendor", meta_.Vendor);
  addTextElement(meta, 2, "Description", meta_.Description);
  addTextElement(meta, 2, "Critical", meta_.Critical ? "true" : "false");
  addTextElement(meta, 2, "AppURL", meta_.AppURL);
  addTextElement(meta, 2, "Authentication", meta_.Authentication);
  addTextElement(meta, 2, "Runtime", meta_.Runtime);

  std::string files;
  for (const auto& [key, file] : files_) {
    addTextElement(files, 2, "File", file->getFileName(),
                   attribute("Checksum", file->getCheckSum()) +
                       attribute("Path", file->getFilePath()) +
                       attribute("Executable", file->isExecutable() ? "1" : "0"));
  }
  std::string libraries;
  for (const auto& library : sharedLibraries_) addTextElement(libraries, 2, "SharedLibrary", library);
  std::string actions;
  for (const auto& action : actions_) {
    addTextElement(actions, 2, "Action", action->Argument,
                   attribute("When", action->When) + attribute("State", action->State) +
                       attribute("Operation", action->Operation));
  }

  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<NelvorManifest>\n";
  addContainer(text, 1, "Meta", meta);
  addContainer(text, 1, "Files", files);
  addContainer(text, 1, "SharedLibraries", libraries);
  addContainer(text, 1, "Actions", actions);
  addSignature(text, "SignatureData", fileSignature_);
  addSignature(text, "ActionSignatureData", actionSignature_);
  addSignature(text, "SignatureDataV2", fileSignatureV2_);
  addSignature(text, "ActionSignatureDataV2", actionSignatureV2_);
  text += "</NelvorManifest>\n";

  std::ofstream out(hx::compat::Utf8Path(Util::nativePath(path)),
                    std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << text;
  return static_cast<bool>(out);
}

bool Manifest::checkManifestRequirements(bool checkVersion) const {
  if (meta_.OS.empty()) return false;
  if (!found(meta_.OS, Poco::Environment::osName())) {
    logger().information("Manifest Meta Data OS Mismatch : " + meta_.OS);
    return false;
  }
  if (!found(meta_.OSVersion, Poco::Environment::osVersion())) {
    logger().information("Manifest Meta Data OS Version Mismatch : " + meta_.OSVersion);
    return false;
  }
  if (!found(meta_.Arch, Poco::Environment::osArchitecture())) {
    logger().information("Manifest Meta Data Arch Mismatch : " + meta_.Arch);
    return false;
  }
  if (meta_.Runtime == "php" && !Poco::File(Util::nativePath("php\\php.exe")).exists()) {
    logger().information("Manifest PHP Runtime missing : " + meta_.Runtime);
    return false;
  }
  if (checkVersion && !found(meta_.CompatibleVersion, kPlatformVersion)) {
    logger().information("Manifest Meta Data Version Mismatch : " + meta_.CompatibleVersion +
                         " current Nelvor is " + kPlatformVersion);
    return false;
  }
  return true;
}

}  // namespace Nelvor::Plugin
