/*
 * Holds the single instantiation that the header's `extern template` promises.
 */
#include "platform/util/po_manager.h"

namespace Nelvor::Util {

template class BasicPoManager<PlatformPoTraits>;

}  // namespace Nelvor::Util
