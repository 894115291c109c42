// util/po_manager.h: the translation sets of the process and the current language.
//
// The platform's build of BasicPoManager (util/basic_po_manager.h): archives are read through
// the platform's VirtualFS and its failures are the library's exceptions; a set whose language
// file is missing stays silent. The one instance is `Nelvor::PoManager()`.
#pragma once

#include "platform/data/exception.h"
#include "platform/util/basic_po_manager.h"
#include "platform/util/virtual_fs.h"

namespace Nelvor::Util {

struct PlatformPoTraits {
  using FileSystem = VirtualFS;
  using Error = Nelvor::Exception;
  static constexpr const char* kLogName = "Nelvor::Util::PoManager";
  static constexpr bool kLogFailedReload = false;
};

extern template class BasicPoManager<PlatformPoTraits>;

class PoManager : public BasicPoManager<PlatformPoTraits> {};

}  // namespace Nelvor::Util
