// plugin/testing/unload_all.h: empties the process-wide plug-in manager after a test.
#pragma once

#include <string>
#include <vector>

#include "platform/misc/singletons.h"
#include "platform/plugin/plugin_manager.h"

namespace hx::testing {

// Stops and unloads every registered plug-in.
inline void unloadAllPlugins() {
  Nelvor::Plugin::PluginManager* plugins = Nelvor::PluginManager();
  std::vector<std::string> loaded;
  plugins->getPluginList(loaded);
  for (const auto& path : loaded) {
    plugins->stopPlugin(path);
    plugins->unloadPlugin(path);
  }
}

}  // namespace hx::testing
