/*
 * Fills a map of settings once, during construction, from the registry or from a property-list
 * file, and answers look-ups from that map afterwards. The constructor first settles the sources,
 * then loadDefaults picks the loader. Placeholders are stored as they were read: getExpandedValue
 * fetches the text and hands it to expandVariables, which asks the system object again on each
 * call.
 */
#include "connector/hx_default_cfg.h"

#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Path.h>
#include <Poco/SAX/InputSource.h>
#include <Poco/SAX/SAXParser.h>
#include <Poco/String.h>

#include <exception>

#include "connector/plist_handler.h"

namespace Harbex {

HXDefaultCfg::HXDefaultCfg() : HXDefaultCfg(DefaultCfgSource{}) {}

// The two pointers are borrowed. The registry is used only while loading, but the system object is
// asked at each expansion and must outlive this object.
HXDefaultCfg::HXDefaultCfg(const DefaultCfgSource& source)
    : sourceKind(source.sourceKind),
      registry_(source.registry != nullptr ? source.registry : &hx::os::DefaultRegistryStore()),
      system_(source.system != nullptr ? source.system : &hx::os::DefaultSystemInfo()),
      plistFile_(source.plistFile) {
  if (plistFile_.empty()) {
    Poco::Path path(Poco::Path::home());
    path.pushDirectory("Library");
    path.pushDirectory("Preferences");
    path.setFileName(kDefaultCfgPlistName);
    plistFile_ = path.toString();
  }
  loadDefaults();
}

HXDefaultCfg::~HXDefaultCfg() = default;

void HXDefaultCfg::loadDefaults() {
  // Only 1 selects the property list; any other number, such as 2, falls back to the registry.
  if (sourceKind == 1) {
    loadPropertyList();
  } else {
    loadRegistry();
  }
}

void HXDefaultCfg::loadRegistry() {
  using hx::os::RegistryAccess;
  using hx::os::RegistryView;
  auto key = registry_->Open(kDefaultCfgKey, RegistryAccess::kRead, RegistryView::k64);
  // The 32-bit view is tried only if the 64-bit key cannot be opened. The two are not merged, so a
  // 64-bit key without a "url" hides one in the 32-bit view.
  if (!key) key = registry_->Open(kDefaultCfgKey, RegistryAccess::kRead, RegistryView::k32);
  if (!key) return;
  auto names = key->ValueNames();
  if (!names) return;
  for (const std::string& name : *names) {
    auto value = key->ReadExpanded(name);
    if (!value) return;  // what was read before the failure stays
    values[name] = *value;
  }
}

void HXDefaultCfg::loadPropertyList() {
  try {
    if (!Poco::File(plistFile_).exists()) return;
    Poco::FileInputStream in(plistFile_);
    PLISTHandler handler(values);
    Poco::XML::SAXParser parser;
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, true);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACE_PREFIXES, true);
    parser.setContentHandler(&handler);
    // The property is passed as an untyped pointer, so the conversion to LexicalHandler has to
    // happen here: the parser casts the address back to that type, and another base's address
    // would be wrong.
    parser.setProperty(Poco::XML::XMLReader::PROPERTY_LEXICAL_HANDLER,
                       static_cast<Poco::XML::LexicalHandler*>(&handler));
    Poco::XML::InputSource source(in);
    parser.parse(&source);
  } catch (const std::exception&) {
    // A file that cannot be read or parsed keeps what was stored before the fault.
  }
}

void HXDefaultCfg::getKeys(std::vector<std::string>& keys) const {
  for (const auto& [key, value] : values) keys.push_back(key);
}

std::string HXDefaultCfg::getValue(const std::string& key) const {
  auto it = values.find(key);
  return it != values.end() ? it->second : std::string();
}

std::string HXDefaultCfg::getExpandedValue(const std::string& key) const {
  return expandVariables(getValue(key));
}

// The order matters for inserted text: a "${HOME}" that comes from the user name is still
// expanded, while a "${USER}" that comes from the folder stays as it is.
std::string HXDefaultCfg::expandVariables(const std::string& text) const {
  std::string out = Poco::replace(text, std::string("${USER}"), getUserName());
  return Poco::replace(out, std::string("${HOME}"), getHomeFolder());
}

std::string HXDefaultCfg::getUserName() const {
  auto name = system_->ProcessAccountName();
  return name ? name->substr(0, 256) : std::string();
}

std::string HXDefaultCfg::getHomeFolder() const {
  auto folder = system_->DocumentsFolder();
  return folder ? *folder : std::string();
}

}  // namespace Harbex
