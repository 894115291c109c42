// connector/po_manager.h: the API client's build of the translation manager.
//
// The same code as the platform's (platform/util/basic_po_manager.h and the .po reader
// platform/util/po_loader.h), over the client's VirtualFS: any standard error of an archive or
// file read counts as a failed load; setLanguage logs each set whose file it cannot load
// ("Failed To load Po file <language>.po" at error on "PoManager"), while the load inside
// addPoVfs stays silent. selectLanguage picks the language from the user's locale.
// Thread-safety as the platform's: look-ups may overlap changes.
#pragma once

#include <exception>
#include <string>

#include "connector/virtual_fs.h"
#include "os/system_info.h"
#include "platform/util/basic_po_manager.h"
#include "platform/util/po_loader.h"

namespace Harbex {

using PoLoader = Nelvor::Util::PoLoader;

struct PoTraits {
  using FileSystem = VirtualFS;
  using Error = std::exception;
  static constexpr const char* kLogName = "Harbex::PoManager";
  static constexpr bool kLogFailedReload = true;
};

}  // namespace Harbex

extern template class Nelvor::Util::BasicPoManager<Harbex::PoTraits>;

namespace Harbex {

class PoManager : public Nelvor::Util::BasicPoManager<PoTraits> {
 public:
  // The locale comes from `system` (the process's own when null).
  explicit PoManager(hx::os::SystemInfo* system = nullptr);

  // Sets the preferred language, or, when it is empty, the default language of the user's
  // locale ("english" for a locale the table does not name).
  void selectLanguage(const std::string& preferred);

  // The default language of a locale name such as "de-DE".
  static std::string languageForLocale(const std::string& locale);

 private:
  hx::os::SystemInfo* system_;
};

}  // namespace Harbex
