/*
 * Loads a plug-in library with its dependencies, creates a service per manifest class and passes
 * init, start and stop on to those services. load fills m_services and m_serviceNames side by
 * side, so an index means the same service in both. Service calls go through guarded, which turns
 * an exception into a false result. The services belong to the class loader's manifest, so
 * m_services holds plain pointers that unload drops before the library goes. The destructor makes
 * up for a missing stop or unload.
 */
#include "platform/plugin/plugin_loader.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>

#include "os/system_info.h"
#include "platform/data/exception.h"
#include "platform/misc/singletons.h"
#include "platform/system/dispatcher.h"
#include "platform/util/path.h"

namespace Nelvor::Plugin {

namespace {

Poco::Logger& root() { return Poco::Logger::root(); }

using TextExport = const char* (*)();

// A missing symbol and a null result both give an empty string. The text is copied because the
// library handle is given back soon after the call.
std::string callExport(Poco::SharedLibrary& library, const char* name) {
  if (!library.hasSymbol(name)) return "";
  const char* text = reinterpret_cast<TextExport>(library.getSymbol(name))();
  return text ? text : "";
}

// Runs one service call; an exception is logged at fatal level with the call's prefix and
// counts as a false result.
template <typename Call>
bool guarded(const char* what, const std::string& service, Call call) {
  const std::string prefix = std::string("PluginLoader ") + what + " Caught UnHandled ";
  try {
    return call();
  } catch (const Poco::Exception& e) {
    root().fatal(prefix + "Poco::Exception : " + e.displayText() + ": " + e.what() + " : " +
                 e.message() + " for " + service);
  } catch (const std::exception& e) {
    root().fatal(prefix + "std::exception : " + e.what() + " for " + service);
  } catch (...) {
    root().fatal(prefix + "Unknown Exception " + " for " + service);
  }
  return false;
}

}  // namespace

std::string PluginLoader::locateLibrary(const std::string& path) {
  // A separator of either kind rules out the folder search: "sub/core.dll" is returned in native
  // form without a check that it exists.
  if (path.find_first_of("/\\") != std::string::npos) return Util::nativePath(path);
  for (auto folder : {Util::systemInfo().ProgramFolder(), Util::systemInfo().WorkingFolder()}) {
    if (!folder) continue;
    const std::string candidate = *folder + "/" + path;
    if (Poco::File(candidate).exists()) return candidate;
  }
  // Not found: a path that names the working folder, so the load fails as for a missing file
  // instead of searching the system's library folders.
  return "./" + path;
}

// A failed load leaves m_isLoaded false but may leave dependencies in m_sharedLibraries, hence the
// separate last call. After a successful unload the list is already empty.
PluginLoader::~PluginLoader() {
  if (m_isStarted) stop();
  if (m_isLoaded) unload();
  unloadDependencies();
}

void PluginLoader::unloadDependencies() {
  for (auto& library : m_sharedLibraries) {
    root().information("UnLoading SharedLibrary Dependency");
    library->unload();
  }
  m_sharedLibraries.clear();
}

bool PluginLoader::load(const std::string& path, const std::string& basePath,
                        const std::vector<std::string>& sharedLibraries) {
  try {
    std::string base;
    Util::addEndingSeparator(basePath, base);
    // Dependencies go in first, because the system resolves the plug-in's imports while loading
    // it. With an empty base path, "dep_one" becomes the bare name "dep_one.dll" and takes the
    // folder search.
    for (const auto& name : sharedLibraries) {
      const std::string dependency = base + name + ".dll";
      root().information("Loading SharedLibrary Dependency: " + dependency);
      Poco::SharedPtr<Poco::SharedLibrary> library(new Poco::SharedLibrary());
      library->load(locateLibrary(dependency));
      m_sharedLibraries.push_back(library);
    }
    m_libraryFile = locateLibrary(path);
    m_cl.loadLibrary(m_libraryFile);
    const auto* manifest = m_cl.findManifest(m_libraryFile);
    for (auto it = manifest->begin(); it != manifest->end(); ++it) {
      root().trace("Loading : " + std::string(it->name()) + "::" + path);
      System::Service* service = nullptr;
      if (it->canCreate()) {
        service = it->create();
        // Hands the object to its manifest entry, which deletes it when the library is unloaded; a
        // delete elsewhere would free it twice.
        it->autoDelete(service);
      } else {
        service = &it->instance();
      }
      m_services.push_back(service);
      m_serviceNames.push_back(service->name());
    }
    {
      // A second handle on the file, used for symbol lookup. Poco::SharedLibrary's destructor
      // leaves the library loaded, so the explicit unload is what gives this reference back;
      // m_cl's own reference keeps the services' code in place.
      Poco::SharedLibrary texts(m_libraryFile);
      m_name = callExport(texts, "GetPluginName");
      m_description = callExport(texts, "GetPluginDescription");
      m_version = callExport(texts, "GetPluginVersion");
      m_pluginType = callExport(texts, "GetPluginType");
      m_pluginURL = callExport(texts, "GetPluginURL");
      texts.unload();
    }
    m_path = path;
    m_basePath = basePath;
    m_isLoaded = true;
    return true;
  } catch (const Poco::LibraryLoadException& e) {
    root().error("Library Load Exception: " + e.message() + ":" + e.displayText());
  } catch (const Poco::NotFoundException& e) {
    root().error("Library Load Exception: " + e.message() + ":" + e.displayText());
  } catch (const Poco::Exception& e) {
    root().error("Library Load Exception : " + e.message() + ":" + e.displayText());
  } catch (const Exception& e) {
    root().error("Library Load Exception : " + e.message() + ":" + e.what());
  } catch (const std::exception& e) {
    root().error(std::string("Library Load Exception : ") + ":" + e.what());
  } catch (...) {
    root().error("Unknown Library Load Exception ");
  }
  try {
    if (!m_libraryFile.empty() && m_cl.isLibraryLoaded(m_libraryFile)) {
      m_cl.unloadLibrary(m_libraryFile);
    }
  } catch (...) {
    Poco::Logger::get("PluginManager").error("PluginLoader: UnloadLibrary failed");
  }
  return false;
}

bool PluginLoader::init(const std::string& folder) {
  for (std::size_t i = 0; i < m_services.size(); ++i) {
    System::Service* service = m_services[i];
    if (!guarded("init", m_serviceNames[i], [&] { return service->init(folder); })) return false;
  }
  return true;
}

// With services A, B and C, a failure in C at i = 2 shuts down j = 1, then j = 0; a failure in A
// shuts down nothing. The failing service itself gets no shutdown call.
bool PluginLoader::start() {
  System::MessageDispatcher* dispatcher = Nelvor::Dispatcher();
  for (std::size_t i = 0; i < m_services.size(); ++i) {
    System::Service* service = m_services[i];
    if (!guarded("startup", m_serviceNames[i], [&] { return service->startup(dispatcher); })) {
      // Shut the services already started down again, last first.
      for (std::size_t j = i; j-- > 0;) {
        System::Service* started = m_services[j];
        guarded("stop", m_serviceNames[j], [&] { return started->shutdown(); });
      }
      m_isStarted = false;
      return false;
    }
  }
  m_isStarted = true;
  return true;
}

bool PluginLoader::stop() {
  if (m_isStarted) {
    for (std::size_t i = 0; i < m_services.size(); ++i) {
      System::Service* service = m_services[i];
      // A false or throwing shutdown does not end the loop, so later services still get their
      // call.
      guarded("stop", m_serviceNames[i], [&] { return service->shutdown(); });
    }
    m_isStarted = false;
  }
  return true;
}

// Does not shut services down, so stop has to come first, while their code is still loaded.
// Returns false if nothing is loaded; m_serviceNames and the text fields stay readable afterwards.
bool PluginLoader::unload() {
  if (m_libraryFile.empty() || !m_cl.isLibraryLoaded(m_libraryFile)) return false;
  m_services.clear();
  try {
    m_cl.unloadLibrary(m_libraryFile);
  } catch (...) {
    Poco::Logger::get("PluginManager").error("PluginLoader: UnloadLibrary failed");
  }
  m_isLoaded = false;
  unloadDependencies();
  return true;
}

}  // namespace Nelvor::Plugin
