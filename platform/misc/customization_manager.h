// misc/customization_manager.h: branding and deployment values ("CustomURL", "OEMTag", ...).
//
// Loaded once, at construction, from "swcustomize.xml" of the working directory (taken as it is)
// or else "relcustomize.xml" (taken only with a valid "SignatureV2": an RSA SHA-1 signature over
// the values' plain texts in name order). Read-only afterwards, so every member may be called
// from any thread.
#pragma once

#include <string>

#include "platform/data/variant.h"

namespace Nelvor::Misc {

class CustomizationManager {
 public:
  // The deployment's verification key (PKCS#1 PEM); its private half signs the partners' files.
  static const char* const kPublicKey;

  CustomizationManager();
  // With another verification key (a deployment's own, or a test's).
  explicit CustomizationManager(const std::string& publicKey);

  bool customizationsEnabled() const { return enabled_; }
  // Null when not enabled or when there is no such value.
  Data::VariantField* getCustomizationValue(const std::string& name);
  // "<name>value</name>" for each value in name order (not "Signature"), values escaped.
  std::string toUIXML() const;

 private:
  void reload();
  bool verifySignature();

  Data::VariantRow values_;
  bool enabled_ = false;
  std::string fileName_;
  std::string publicKey_;
};

}  // namespace Nelvor::Misc
