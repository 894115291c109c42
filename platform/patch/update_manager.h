// patch/update_manager.h: decides when the core and the plug-ins need updates and carries them
// out on top of the system patcher. It keeps four flags for the user interface; checks the core
// and, when asked, stages its update and requests a restart; checks, updates and runs the
// manifest actions of the plug-ins in "plugins\" (below the working folder); lists the plug-ins
// that the update server offers and that are not installed yet ("pluginlist.xml"); and tells
// whether a path lies in a plug-in folder ("plugins\" or, while a profile is logged in, the
// profile's "plugins\").
//
// The user manager owns the one instance. It takes no lock: its operations run on the user
// manager's thread, except updateAllPlugins, which the plug-in update job runs on its own; the
// four flags are atomics read by the status report from any thread. Messages go to the root
// logger, the errors of updatePlugin and getInstallablePlugins to the logger "UpdateManager".
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/plugin/manifest.h"

namespace Nelvor::Patch {

class UpdateManager {
 public:
  // How updatePlugin waits after switching the network off; tests pass their own.
  using Pause = std::function<void(std::chrono::milliseconds)>;

  explicit UpdateManager(Pause pause = {});
  UpdateManager(const UpdateManager&) = delete;
  UpdateManager& operator=(const UpdateManager&) = delete;
  ~UpdateManager() = default;

  // Checks the core package (the working folder) unless an update is already known; with
  // `apply` stages it and requests the restart. False only when an asked-for patch failed. The
  // marker folder holds the core's ".lastchecked" (the user manager passes the application
  // root); `force` skips its 720-hour gate.
  bool checkCoreUpdate(const std::string& markerFolder, bool apply, bool force);
  // Checks one plug-in folder; with `apply` patches it at once, else records the update in the
  // flags. False only when an asked-for patch failed.
  bool checkPluginUpdate(const std::string& folder, bool apply, bool force);
  // Clears the plug-in flags and checks every plug-in of "plugins\".
  void checkPluginUpdates(bool force);
  // Stops and unloads the plug-in (DLL path or script folder) with the network off meanwhile,
  // patches its folder, loads, initialises and starts it again. True when it runs its new
  // version; a failure after the patch leaves it suspended.
  bool updatePlugin(const std::string& path);
  // Updates every plug-in of "plugins\" (each is restarted, whether it needed a patch or not),
  // then checks them all again. Checks are unforced.
  void updateAllPlugins();
  // Appends the entries of the plug-in list at `url` that are installed in neither plug-in
  // folder and that suit this machine and platform.
  void getInstallablePlugins(const std::string& url,
                             std::vector<Plugin::Manifest::ManifestData>& list);
  // Runs the manifest actions of that phase and event of every plug-in of "plugins\".
  void processActions(const std::string& phase, const std::string& event);
  // True for a path in "plugins\" (letter case counts) or, while a profile is logged in, in the
  // profile's plug-in folder, with no ".." component.
  bool isPluginPath(const std::string& path);

  // A core update is available (kept for the life of the process) and whether it is critical.
  std::atomic<bool> coreNeedsUpdate{false};
  std::atomic<bool> coreUpdateCritical{false};
  // Some plug-in has an update, and whether one found since the last walk began is critical.
  std::atomic<bool> pluginsNeedUpdate{false};
  std::atomic<bool> pluginUpdateCritical{false};

 private:
  struct WalkTexts;
  // Visits the folders of "plugins\" with the walk's messages; `step` gets the folder path
  // (without a trailing separator) and its loaded manifest.
  void walkPlugins(const WalkTexts& texts,
                   const std::function<void(const std::string&, Plugin::Manifest&)>& step);
  // Records a plug-in update found: the flag, and its criticality while none was critical.
  void notePluginUpdate(const Plugin::Manifest& remote);
  void clearPluginFlags();

  Pause pause_;
};

}  // namespace Nelvor::Patch
