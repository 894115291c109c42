// The pass phrase of the signing keys, from the settings (apart from the verifier, so that the
// readers that only verify need no settings).
#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"
#include "platform/util/signature_verifier.h"

namespace Nelvor::Util {

std::string SignatureVerifier::passPhrase() {
  try {
    return Nelvor::Settings()->getSetting("SignaturePassPhrase").getString();
  } catch (...) {
    return kDefaultPassPhrase;
  }
}

}  // namespace Nelvor::Util
