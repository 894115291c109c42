#include "messenger/pkg/version/version.h"

namespace hx::messenger::version {

std::string Full() { return std::string(kRelease) + "-" + HX_BUILD_COMMIT; }

}  // namespace hx::messenger::version
