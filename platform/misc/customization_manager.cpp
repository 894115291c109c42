/*
 * Loads customization values from an XML file and hands them out singly or as one XML text.
 * Construction runs the load, which tries swcustomize.xml first and falls back to
 * relcustomize.xml, accepted only if its signature matches the public key. The enabled flag
 * records whether a load succeeded, and both ways of reading the values check it first.
 */
#include "platform/misc/customization_manager.h"

#include <Poco/Logger.h>

#include <sstream>

#include "platform/misc/xml_text.h"
#include "platform/util/signature_verifier.h"

namespace Nelvor::Misc {

const char* const CustomizationManager::kPublicKey =
    "-----BEGIN RSA PUBLIC KEY-----\n"
    "MIIBCgKCAQEAsSyaksuQckCMLdGioD+LivxHWpOAlRjO7dAdmR2bGCyCjtMIYJEA\n"
    "Ox/VPODHEYdk0aA6vn3Gh23u8EggWR1C8Jf/813oCn9Onjwm8VyG9xzrchNxTUbk\n"
    "PS4bu+o/UEdhYlcOZRw8DXtHsXAn6mg7cuPEmvgKOycdOSdRHllmbY0T/oTLl+Ob\n"
    "ioTrd2f9G8C5iWbSH4kTD7/k+gOnttDYIkM3pHBzwPYdLRQCesOO0YaFcpYBrBuW\n"
    "2tWH3lqNinM2d1K2owE8//KBFWDWVKDIj3D6CnviIAj5J6fCnv2qPe9p/fprS91y\n"
    "I6FxBvSWbgLI/SxWbeQsTp/wxPiiArngawIDAQAB\n"
    "-----END RSA PUBLIC KEY-----\n";

CustomizationManager::CustomizationManager() : CustomizationManager(kPublicKey) {}

// The key must be stored before reload runs, because the signature check reads it.
CustomizationManager::CustomizationManager(const std::string& publicKey) : publicKey_(publicKey) {
  reload();
}

void CustomizationManager::reload() {
  enabled_ = false;
  fileName_.clear();
  values_.clear();
  fileName_ = "swcustomize.xml";
  try {
    if (values_.read(fileName_)) {
      enabled_ = true;
      return;
    }
  } catch (...) {
  }
  // Reached when the first file was not read or threw, since both cases are swallowed above.
  try {
    if (!values_.read(std::string("relcustomize.xml"))) return;
    if (!verifySignature()) {
      Poco::Logger::root().error("Invalid Signature for relcustomize.xml file");
      // The rejected values stay in values_, but enabled_ is still false, so the accessors do not
      // give them out.
      return;
    }
    enabled_ = true;
  } catch (...) {
    enabled_ = false;
  }
}

bool CustomizationManager::verifySignature() {
  std::string signature;
  bool version2 = false;
  std::ostringstream data;
  for (const auto& [name, field] : values_.entries()) {
    if (name == "Signature") {
      if (!field.isEmpty() && field.getImpl().index() == Data::VariantField::kString) {
        signature = std::get<std::string>(field.getImpl());
      }
    } else if (name == "SignatureV2") {
      if (!field.isEmpty() && field.getImpl().index() == Data::VariantField::kString) {
        signature = std::get<std::string>(field.getImpl());
      }
      version2 = true;
    } else {
      // The signed text is the output of all other fields joined in entries() order, so a change
      // to that order or to toHTML invalidates existing signatures.
      field.toHTML(data);
    }
  }
  // A file that carries only the older Signature entry is refused.
  if (!version2) return false;
  return Util::SignatureVerifier::verifySignatureV2(data.str(), signature, publicKey_);
}

Data::VariantField* CustomizationManager::getCustomizationValue(const std::string& name) {
  if (!enabled_) return nullptr;
  return values_.find(name);
}

std::string CustomizationManager::toUIXML() const {
  if (!enabled_) return "";
  std::string out;
  for (const auto& [name, field] : values_.entries()) {
    if (name == "Signature") continue;
    std::ostringstream value;
    field.toHTML(value);
    out += "<" + name + ">" + encodeXml(value.str()) + "</" + name + ">";
  }
  return out;
}

}  // namespace Nelvor::Misc
