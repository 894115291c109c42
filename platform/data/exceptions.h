// data/exceptions.h: the kinds of failure the library throws, one class each, all derived
// from Nelvor::Exception and differing only in their name text.
#pragma once

#include "platform/data/exception.h"

namespace Nelvor {
NELVOR_DECLARE_EXCEPTION(StdBootException)
namespace Data {
NELVOR_DECLARE_EXCEPTION(AuthKeyException)
NELVOR_DECLARE_EXCEPTION(MessageSerializationFailed)
NELVOR_DECLARE_EXCEPTION(BadVariantRequest)
NELVOR_DECLARE_EXCEPTION(ImageException)
}  // namespace Data
namespace Misc {
NELVOR_DECLARE_EXCEPTION(SettingNotFound)
}  // namespace Misc
namespace Util {
NELVOR_DECLARE_EXCEPTION(ErrorLogSerializationFailed)
NELVOR_DECLARE_EXCEPTION(VFSNotLoaded)
NELVOR_DECLARE_EXCEPTION(VFSFileNotFound)
NELVOR_DECLARE_EXCEPTION(VFSFileLoadFailed)
}  // namespace Util
}  // namespace Nelvor
