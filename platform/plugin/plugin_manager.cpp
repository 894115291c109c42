/*
 * Keeps the loaded plug-ins in a map from path to Loader and passes life-cycle calls and queries
 * to the loader found there. Public calls take m_mutex for their whole length, so loader code and
 * the services it calls run with the lock held. Loading and unloading also run the actions listed
 * in the plug-in's manifest.xml, before and after the step itself. A loader enters the map once
 * its load has succeeded and leaves it in unloadPlugin or the destructor.
 */
#include "platform/plugin/plugin_manager.h"

#include <Poco/File.h>
#include <Poco/Logger.h>

#include "platform/misc/xml_text.h"
#include "platform/plugin/manifest.h"
#include "platform/plugin/plugin_loader.h"
#include "platform/plugin/script_loader.h"
#include "platform/util/path.h"

namespace Nelvor::Plugin {

namespace {

Poco::Logger& logger() { return Poco::Logger::get("PluginManager"); }

std::string folderOf(const std::string& path) {
  std::string last, folder;
  Util::splitFolder(path, last, folder);
  return folder;
}

// Runs the manifest's actions of the phase and event, or logs that they are skipped.
void runActions(bool loaded, const Manifest& manifest, const std::string& phase,
                const std::string& event, const std::string& folder) {
  // A manifest that is absent and one that cannot be read take the same path: the actions are
  // skipped with a log line, and the load or unload goes on.
  if (loaded) {
    manifest.processActions(phase, event, folder);
  } else {
    logger().information("------------- ProcessActions: Skipping [" + phase + " " + event +
                         "] Bad Manifest in Path : " + folder);
  }
}

}  // namespace

// Destroying the map destroys the loaders, and a PluginLoader still running stops and unloads
// itself at that point.
PluginManager::~PluginManager() {
  std::lock_guard lock(m_mutex);
  m_plugins.clear();
}

// The caller must hold m_mutex. The pointer is not owning and is valid until the entry is erased,
// so it must not be kept beyond the lock.
Loader* PluginManager::find(const std::string& path) {
  auto it = m_plugins.find(path);
  return it == m_plugins.end() ? nullptr : it->second.get();
}

bool PluginManager::load(std::unique_ptr<Loader> loader, const std::string& path,
                         const std::string& basePath,
                         const std::vector<std::string>& sharedLibraries, std::string& error) {
  std::lock_guard lock(m_mutex);
  error.clear();
  // A path already in the map is refused before any manifest action runs, so a repeated load has
  // no side effects.
  if (find(path)) return false;
  std::string folder;
  Util::addEndingSeparator(basePath, folder);
  Manifest manifest;
  const bool manifestLoaded = manifest.loadData(folder + "manifest.xml", false);
  runActions(manifestLoaded, manifest, "pre", "load", folder);
  // On failure the "post" actions are skipped and what the "pre" actions did is not undone. The
  // loader never reaches the map and is destroyed with its unique_ptr, which releases dependencies
  // it had already loaded.
  if (!loader->load(path, basePath, sharedLibraries)) return false;
  runActions(manifestLoaded, manifest, "post", "load", folder);
  m_plugins[path] = std::move(loader);
  return true;
}

bool PluginManager::loadPlugin(const std::string& path, const std::string& basePath,
                               const std::vector<std::string>& sharedLibraries,
                               std::string& error) {
  return load(std::make_unique<PluginLoader>(), path, basePath, sharedLibraries, error);
}

// Differs from loadPlugin in the loader type alone; here the path names the folder that holds the
// script plug-in's manifest.
bool PluginManager::loadScriptPlugin(const std::string& path, const std::string& basePath,
                                     const std::vector<std::string>& sharedLibraries,
                                     std::string& error) {
  return load(std::make_unique<ScriptLoader>(), path, basePath, sharedLibraries, error);
}

bool PluginManager::initPlugin(const std::string& path) {
  std::lock_guard lock(m_mutex);
  Loader* loader = find(path);
  if (!loader) {
    logger().error("PluginManager: Plugin Init for unknown plugin");
    return false;
  }
  // Services receive the folder part of the plug-in path, not the base path given at load.
  if (!loader->init(folderOf(path))) {
    logger().error("PluginManager: Plugin Init Failed");
    return false;
  }
  return true;
}

bool PluginManager::startPlugin(const std::string& path) {
  std::lock_guard lock(m_mutex);
  Loader* loader = find(path);
  if (!loader) {
    logger().error("PluginManager: Plugin Start for unknown plugin");
    return false;
  }
  // A plug-in that fails to start stays in the map, so it can be started again or unloaded.
  if (!loader->start()) {
    logger().error("PluginManager: Plugin Start Failed");
    return false;
  }
  return true;
}

bool PluginManager::stopPlugin(const std::string& path) {
  std::lock_guard lock(m_mutex);
  Loader* loader = find(path);
  if (!loader) {
    logger().error("PluginManager: Plugin Stop for unknown plugin");
    // An unknown plug-in counts as stopped, whereas init, start and unload return false for one.
    return true;
  }
  if (!loader->stop()) {
    logger().error("PluginManager: Plugin Stop Failed");
    return false;
  }
  return true;
}

bool PluginManager::unloadPlugin(const std::string& path) {
  std::lock_guard lock(m_mutex);
  auto it = m_plugins.find(path);
  if (it == m_plugins.end()) {
    logger().error("PluginManager: Plugin Unload for Unknown plugin");
    return false;
  }
  std::string folder = path;
  // No base path is passed here, so the manifest's folder is derived from the plug-in path: an
  // existing file gives its containing folder, while a directory, as for a script plug-in, is used
  // as it stands. If the file system check throws, the path is kept unchanged as well.
  try {
    Poco::File file(Util::nativePath(path));
    if (file.exists() && !file.isDirectory()) folder = folderOf(path);
  } catch (const Poco::Exception&) {
  }
  std::string base;
  Util::addEndingSeparator(folder, base);
  Manifest manifest;
  // Read once, before the unload, so that the "post" actions can still run if the file has gone by
  // then.
  const bool manifestLoaded = manifest.loadData(base + "manifest.xml", false);
  runActions(manifestLoaded, manifest, "pre", "unload", base);
  // A false result is logged but does not keep the plug-in in the map. Script loaders return false
  // here, so they produce this line on a normal unload.
  if (!it->second->unload()) logger().error("PluginManager: Plugin Unload Failed");
  // Destroys the loader before the "post" actions, which therefore run after its destructor has
  // finished.
  m_plugins.erase(it);
  runActions(manifestLoaded, manifest, "post", "unload", base);
  return true;
}

bool PluginManager::isPluginLoaded(const std::string& path) {
  std::lock_guard lock(m_mutex);
  return find(path) != nullptr;
}

bool PluginManager::isPluginNameLoaded(const std::string& name) {
  std::lock_guard lock(m_mutex);
  for (const auto& [path, loader] : m_plugins) {
    // Compares the name the plug-in reports about itself, not the path it is stored under.
    if (loader->getName() == name) return true;
  }
  return false;
}

std::string PluginManager::getPluginName(const std::string& path) {
  std::lock_guard lock(m_mutex);
  if (Loader* loader = find(path)) return loader->getName();
  logger().error("PluginManager: Trying to get plugin name for unknown plugin " + path);
  return "";
}

std::string PluginManager::getPluginDescription(const std::string& path) {
  std::lock_guard lock(m_mutex);
  if (Loader* loader = find(path)) return loader->getDescription();
  logger().error("PluginManager: Plugin Description for unknown plugin");
  return "";
}

std::string PluginManager::getPluginType(const std::string& path) {
  std::lock_guard lock(m_mutex);
  if (Loader* loader = find(path)) return loader->getPluginType();
  logger().error("PluginManager: Plugin Type for unknown plugin");
  return "";
}

std::string PluginManager::getPluginVersion(const std::string& path) {
  std::lock_guard lock(m_mutex);
  if (Loader* loader = find(path)) return loader->getVersion();
  logger().error("PluginManager: Plugin Version for unknown plugin");
  return "";
}

// An unknown path gives an empty string without a log line, unlike the name, description, type and
// version queries.
std::string PluginManager::getPluginURL(const std::string& path) {
  std::lock_guard lock(m_mutex);
  Loader* loader = find(path);
  return loader ? loader->getPluginURL() : "";
}

std::string PluginManager::getPluginAuthentication(const std::string& path) {
  std::lock_guard lock(m_mutex);
  Loader* loader = find(path);
  return loader ? loader->getAuthentication() : "";
}

void PluginManager::getServiceNames(const std::string& path, std::vector<std::string>& names) {
  std::lock_guard lock(m_mutex);
  // For an unknown path the caller's vector keeps its previous content.
  if (Loader* loader = find(path)) names = loader->getServiceNames();
}

void PluginManager::getPluginList(std::vector<std::string>& paths) {
  std::lock_guard lock(m_mutex);
  // Appends to the vector without clearing it, as getApplicationPluginList does too.
  for (const auto& [path, loader] : m_plugins) paths.push_back(path);
}

void PluginManager::getApplicationPluginList(std::vector<std::string>& paths) {
  std::lock_guard lock(m_mutex);
  for (const auto& [path, loader] : m_plugins) {
    if (loader->getPluginType() == "ApplicationPlugin") paths.push_back(path);
  }
}

std::string PluginManager::getPluginPathForVFS(const std::string& name) {
  std::lock_guard lock(m_mutex);
  for (const auto& [path, loader] : m_plugins) {
    // Names need not be unique, since the map is keyed by path. A match that is not started is
    // logged and passed over, so a later started plug-in of the same name can still supply the
    // folder.
    if (loader->getName() != name) continue;
    if (!loader->isStarted()) {
      logger().warning("PluginManager: Getting Plugin Path before Plugin is started for " + name);
      continue;
    }
    return folderOf(path);
  }
  return "";
}

std::string PluginManager::getPluginLaunchList() {
  std::lock_guard lock(m_mutex);
  std::string xml = "<launchableplugins><meta><OS>NELVOR_WIN32</OS>";
  // isPluginNameLoaded locks m_mutex again while this method holds it, so the mutex has to allow
  // repeated locking by one thread. The flag needs plugadmin to be loaded, not started.
  xml += isPluginNameLoaded("plugadmin") ? "<showplugadmin>1</showplugadmin>"
                                         : "<showplugadmin>0</showplugadmin>";
  xml += "</meta>";
  // Encodes the value but not the element name, so names passed in must be valid XML as written.
  auto element = [&xml](const char* name, const std::string& value) {
    xml += std::string("<") + name + ">" + Misc::encodeXml(value) + "</" + name + ">";
  };
  for (const auto& [path, loader] : m_plugins) {
    if (!loader->isStarted() || loader->getPluginType() != "ApplicationPlugin") continue;
    std::string displayName = loader->getName();
    std::string description;
    Manifest manifest;
    // A readable manifest replaces both texts, even with empty ones. Otherwise the loader's own
    // name serves as display name and the description stays empty.
    if (manifest.loadData(loader->getBasePath() + "\\" + "manifest.xml", false)) {
      displayName = manifest.getMetaData().DisplayName;
      description = manifest.getMetaData().Description;
    }
    xml += "<plugin>";
    element("name", loader->getName());
    element("displayname", displayName);
    element("url", loader->getPluginURL());
    element("pluginpath", path);
    element("pluginbasepath", loader->getBasePath());
    element("plugindescription", description);
    xml += "</plugin>";
  }
  xml += "</launchableplugins>";
  return xml;
}

}  // namespace Nelvor::Plugin
