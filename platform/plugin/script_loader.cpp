#include "platform/plugin/script_loader.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>

#include "platform/data/exception.h"
#include "platform/plugin/manifest.h"
#include "platform/util/path.h"

namespace Nelvor::Plugin {

ScriptLoader::~ScriptLoader() {
  if (m_isStarted) m_isStarted = false;
  if (m_isLoaded) unload();
}

bool ScriptLoader::load(const std::string& path, const std::string& basePath,
                        const std::vector<std::string>&) {
  Poco::Logger& root = Poco::Logger::root();
  try {
    m_path = path;
    Poco::Path parsed(Util::nativePath(path));
    std::string folder;
    Util::addEndingSeparator(path, folder);
    Manifest manifest;
    if (!manifest.loadData(folder + "manifest.xml", false)) {
      root.error("Plugin " + folder + " is missing a manifest or has bad manifest data. Ignoring");
      return false;
    }
    const auto& meta = manifest.getMetaData();
    m_name = meta.Name;
    m_description = meta.Description;
    m_basePath = basePath;
    m_version = meta.Version;
    m_pluginURL = meta.AppURL;
    m_authentication = meta.Authentication;
    m_isLoaded = true;
    return true;
  } catch (const Poco::Exception& e) {
    root.error("Library Load Exception : " + e.message() + ":" + e.displayText());
  } catch (const Exception& e) {
    root.error("Library Load Exception : " + e.message() + ":" + e.what());
  } catch (const std::exception& e) {
    root.error(std::string("Library Load Exception : ") + ":" + e.what());
  } catch (...) {
    root.error("Unknown Library Load Exception ");
  }
  return false;
}

bool ScriptLoader::init(const std::string&) { return true; }

bool ScriptLoader::start() {
  m_isStarted = true;
  return true;
}

bool ScriptLoader::stop() {
  m_isStarted = false;
  return true;
}

bool ScriptLoader::unload() { return false; }

}  // namespace Nelvor::Plugin
