// What the fuzzed readers ask of the host, without the settings: the manifest's verification
// key is the placeholder (so signed content never verifies) and the signing pass phrase the
// default. The HTTP helper's replies to local requests, which no fuzzed reader makes, go nowhere.
#include "platform/plugin/manifest.h"
#include "platform/util/message_util.h"
#include "platform/util/signature_verifier.h"

namespace Nelvor {

std::string Plugin::Manifest::verificationKey() { return kPlaceholderPublicKey; }
std::string Util::SignatureVerifier::passPhrase() { return kDefaultPassPhrase; }
void Util::MessageUtil::addHTTPResponse(MessagePtr&, int, const std::string&) {}

}  // namespace Nelvor
