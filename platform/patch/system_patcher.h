// patch/system_patcher.h: brings one installed package (the core, in the working folder, or one
// plug-in folder) up to the state that its remote manifest describes, and keeps the plug-in
// markers.
//
// A patch reads the local manifest.xml, fetches "<BaseURL>manifest.xml", compares every listed
// file with its checksum and downloads only the files that differ, as "<BaseURL><path>.gz",
// expanding each into "<path>.rep" beside its target. Only when every replacement checks out are
// the replacements moved onto their targets (a plug-in) or left for the launcher with
// "doupdate" and "manifest.xml.rep" (the core, whose launcher.exe is replaced at once); the new
// manifest is written last. An interrupted patch leaves a state the next patch completes.
//
// Markers (the text "...\n"): ".lastchecked" (an unforced update check waits 720 hours after
// it), ".installinprogress" (a plug-in being installed), ".suspendplugin" (a plug-in not to be
// loaded), "doupdate" (a staged core update).
//
// Requests go through the library's HTTP client (the profile's proxy; TLS, verified against the
// system's trusted certificates, when a URL's scheme is https). Each download has 120 seconds
// per network step and is streamed to its file in 8192-byte blocks.
//
// The class holds nothing: callers make a temporary instance. It takes no lock and starts no
// thread; nothing guards a package folder against two patches at once. Folder arguments may end
// with a separator or not. Lines go to the logger "BootPatcher".
#pragma once

#include <string>
#include <vector>

#include "platform/plugin/manifest.h"

namespace Poco {
class Event;
}  // namespace Poco

namespace Nelvor::Patch {

class SystemPatcher {
 public:
  // Brings the package up to date; true also when it already was. The cancel event (made
  // manual-reset by its owner) is looked at, without waiting, before each file. The core flag
  // selects staging instead of replacing.
  bool startPatch(const std::string& packageFolder, const std::string& markerFolder,
                  Poco::Event& cancel, bool core);
  // Whether the remote manifest (filled in) offers a newer version. Unless forced, a
  // ".lastchecked" younger than 720 hours in the marker folder answers false without asking.
  bool needsPatch(const std::string& packageFolder, const std::string& markerFolder,
                  Plugin::Manifest& remote, bool force, bool core);
  // Installs the package at `baseURL` into a new folder and leaves it suspended.
  bool installPlugin(const std::string& folder, const std::string& baseURL, Poco::Event& cancel);
  // True when the folder is gone.
  bool uninstallPlugin(const std::string& folder);
  bool suspendPlugin(const std::string& folder);
  // True when no ".suspendplugin" remains.
  bool resumePlugin(const std::string& folder);
  bool isPluginSuspended(const std::string& folder);
  bool isPluginPartlyInstalled(const std::string& folder);
  // Whether a sub-folder of `pluginsFolder` holds a manifest whose Name equals data's (ASCII
  // case ignored); dotted, partly installed and manifest-less folders do not count.
  bool isPluginInstalled(const std::string& pluginsFolder,
                         const Plugin::Manifest::ManifestData& data);
  // Starts "launcher.exe" of the working folder (the host program's folder) without arguments
  // and without waiting. Always true.
  bool restart();

 private:
  bool applyPatch(const std::string& folder, const std::string& markerFolder,
                  const std::string& baseURL, Poco::Event& cancel, bool core);
  bool isRemoteNewer(const std::string& folder, Plugin::Manifest& remote, bool core);
  void moveReplacements(const std::string& folder, const Plugin::Manifest& remote,
                        const std::vector<std::string>& changed);
  void stageCoreUpdate(const Plugin::Manifest& remote);
  bool isMarkerStale(const std::string& path, int hours);
  bool createFile(const std::string& path);
  void deleteFile(const std::string& path);
};

}  // namespace Nelvor::Patch
