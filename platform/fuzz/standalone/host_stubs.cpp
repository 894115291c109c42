// What the fuzzed readers ask of the host, without the settings: the manifest's verification
// key is the placeholder (so signed content never verifies) and the signing pass phrase the
// default.
#include "platform/plugin/manifest.h"
#include "platform/util/signature_verifier.h"

namespace Nelvor {

std::string Plugin::Manifest::verificationKey() { return kPlaceholderPublicKey; }
std::string Util::SignatureVerifier::passPhrase() { return kDefaultPassPhrase; }

}  // namespace Nelvor
