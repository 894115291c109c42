// system/plugin_folder_walk.h: the walk over the entries of one plug-in folder that the user
// manager's plug-in loading, listing and resumption share.
#pragma once

#include <functional>
#include <string>

namespace Poco {
class Logger;
}

namespace Nelvor::System {

// What one walk logs besides its own lines.
struct PluginWalkTexts {
  // Begins the exception lines: "Nelvor::System::UserManager::<handler> - ".
  std::string caughtPrefix;
  // Logged (information) with the entry path after each entry whose visit asks for it; none
  // when empty.
  std::string closingLine;
  // Whether an entry whose visit threw gets the closing line.
  bool closeAfterException = false;
  // Whether a standard exception outside the entries is logged with its own text (else as an
  // unknown exception).
  bool reportStdException = false;
};

// Visits every entry of the plug-in folder (a Windows-form text ending in a backslash) in the
// directory's order, with its name, its path (the folder text followed by the name) and whether
// it is a folder; the visit returns whether the closing line follows. A folder that does not
// exist or is no directory is not walked. An exception in one visit is logged and ends that
// entry only; one while opening or advancing the walk ends it. Never throws.
void walkPluginFolder(const std::string& folder, Poco::Logger& log, const PluginWalkTexts& texts,
                      const std::function<bool(const std::string& name, const std::string& path,
                                               bool directory)>& visit);

}  // namespace Nelvor::System
