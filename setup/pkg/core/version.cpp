#include "setup/pkg/core/version.h"

#ifndef HX_SETUP_COMMIT
#define HX_SETUP_COMMIT "unknown"
#endif

namespace hx::setup {

std::string Version() { return std::string("0.0.1-") + HX_SETUP_COMMIT; }

}  // namespace hx::setup
