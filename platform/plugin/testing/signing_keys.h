// plugin/testing/signing_keys.h: a key pair made once per test run, the verification key
// installed in the setting the manifest reads, and signed manifests written with it.
#pragma once

#include <string>

#include "platform/data/variant.h"
#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"
#include "platform/plugin/manifest.h"
#include "platform/util/signature_verifier.h"

namespace hx::testing {

struct SigningKeys {
  std::string publicKey;
  std::string privateKey;

  static const SigningKeys& get() {
    static const SigningKeys keys = [] {
      SigningKeys made;
      Nelvor::Util::SignatureVerifier::generateKeyPairV2(made.publicKey, made.privateKey);
      return made;
    }();
    return keys;
  }
};

// Puts the test pair's public key into the setting for the scope, and the placeholder back after.
class ScopedManifestKey {
 public:
  explicit ScopedManifestKey(const std::string& key = SigningKeys::get().publicKey) { set(key); }
  ~ScopedManifestKey() { set(""); }
  static void set(const std::string& key) {
    Nelvor::Settings()->getConfigEx()->setValue(Nelvor::Plugin::Manifest::kPublicKeySetting,
                                                Nelvor::Data::VariantField(key));
  }
};

// Meta data that passes the requirement test on this machine.
inline Nelvor::Plugin::Manifest::ManifestData localMeta(const std::string& name) {
  Nelvor::Plugin::Manifest::ManifestData meta;
  meta.Name = name;
  meta.DisplayName = name;
  meta.Version = "1.0.0.0";
  meta.OS = "Linux";
  meta.Arch = "x86_64";
  meta.Runtime = "native";
  return meta;
}

// Signs the manifest with the test pair and writes it to `path`.
inline bool writeSigned(Nelvor::Plugin::Manifest& manifest, const std::string& path) {
  return manifest.writeData(path, "", "", SigningKeys::get().privateKey, "1");
}

}  // namespace hx::testing
