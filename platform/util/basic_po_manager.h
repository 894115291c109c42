// util/basic_po_manager.h: the translation sets and the current language, shared by the
// platform's build (Nelvor::Util::PoManager) and the API client's (Harbex::PoManager).
//
// A set is one zip archive holding one ".po" file per language ("english.po", ...). Look-ups walk
// the sets in ascending byte order of their archive paths and take the first translation found;
// a key no set holds is its own translation. `Traits` gives what differs between the builds:
//   using FileSystem = ...;                  // the build's VirtualFS
//   using Error = ...;                       // what a failed archive or file read throws
//   static constexpr const char* kLogName;   // "Nelvor::Util::PoManager", ...
//   static constexpr bool kLogFailedReload;  // setLanguage logs each file it cannot load
// Safe to share between threads: look-ups take the set map's lock shared, changes take it
// exclusively and read the archives before they take it, so look-ups never wait on a file.
#pragma once

#include <Poco/Logger.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/util/po_loader.h"

namespace Nelvor::Util {

template <class Traits>
class BasicPoManager {
 public:
  BasicPoManager() = default;
  BasicPoManager(const BasicPoManager&) = delete;
  BasicPoManager& operator=(const BasicPoManager&) = delete;

  // Adds the master set and takes the language list from its members' names (each name before
  // its last "."). False when a master was added before or the archive cannot be read (logged on
  // "PoManager"); otherwise the result of addPoVfs.
  bool addMasterPoVfs(const std::string& path, const std::string& name);
  // Adds a set; false when a set with this path exists, else whether the current language's file
  // was loaded (the set is added in both cases; a file that cannot be loaded is not logged).
  bool addPoVfs(const std::string& path, const std::string& name);
  // Whether a set with this path was removed.
  bool removePoVfs(const std::string& path);
  // Stores the language and reloads every set for it; true.
  bool setLanguage(const std::string& language);
  std::string getLanguage() const;

  // The translation, or the key itself.
  std::string getTranslation(const std::string& key) const;
  // The table of the first loaded set of that name, in path order; "<translations></translations>"
  // when there is none.
  std::string getTranslationXML(const std::string& name) const;
  std::set<std::string> getTranslationLanguageList() const;

 private:
  // A new loader of the set for the language; not loaded when the archive or the language's file
  // is missing.
  std::shared_ptr<PoLoader> changeLanguage(const std::string& path, const std::string& name,
                                           const std::string& language) const;

  std::mutex changes_;  // one change (add, remove, language) at a time
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<const PoLoader>> sets_;
  std::string language_ = "english";
  bool master_ = false;
  std::set<std::string> languages_;
};

template <class Traits>
bool BasicPoManager<Traits>::addMasterPoVfs(const std::string& path, const std::string& name) {
  {
    std::lock_guard change(changes_);
    if (master_) return false;
    std::vector<std::string> members;
    try {
      typename Traits::FileSystem vfs;
      vfs.setArchive(path);
      vfs.getArchiveMembers(members, "*");
    } catch (const typename Traits::Error& e) {
      Poco::Logger::get("PoManager")
          .error(std::string(Traits::kLogName) + "::addMasterPoVfs" + "Exception " + e.what());
      return false;
    }
    std::unique_lock lock(mutex_);
    for (const std::string& member : members) {
      const std::size_t dot = member.rfind('.');
      languages_.insert(dot == std::string::npos ? member : member.substr(0, dot));
    }
    master_ = true;
  }
  return addPoVfs(path, name);
}

template <class Traits>
bool BasicPoManager<Traits>::addPoVfs(const std::string& path, const std::string& name) {
  std::lock_guard change(changes_);
  {
    std::shared_lock lock(mutex_);
    if (sets_.count(path)) return false;
  }
  std::shared_ptr<const PoLoader> loader = changeLanguage(path, name, getLanguage());
  std::unique_lock lock(mutex_);
  sets_.emplace(path, loader);
  return loader->isLoaded();
}

template <class Traits>
bool BasicPoManager<Traits>::removePoVfs(const std::string& path) {
  std::lock_guard change(changes_);
  std::unique_lock lock(mutex_);
  return sets_.erase(path) > 0;
}

template <class Traits>
bool BasicPoManager<Traits>::setLanguage(const std::string& language) {
  std::lock_guard change(changes_);
  std::map<std::string, std::shared_ptr<const PoLoader>> reloaded;
  {
    std::shared_lock lock(mutex_);
    reloaded = sets_;
  }
  for (auto& [path, loader] : reloaded) {
    loader = changeLanguage(path, loader->getName(), language);
    if (Traits::kLogFailedReload && !loader->isLoaded()) {
      Poco::Logger::get("PoManager").error("Failed To load Po file " + language + ".po");
    }
  }
  std::unique_lock lock(mutex_);
  language_ = language;
  sets_ = std::move(reloaded);
  return true;
}

template <class Traits>
std::string BasicPoManager<Traits>::getLanguage() const {
  std::shared_lock lock(mutex_);
  return language_;
}

template <class Traits>
std::shared_ptr<PoLoader> BasicPoManager<Traits>::changeLanguage(
    const std::string& path, const std::string& name, const std::string& language) const {
  auto loader = std::make_shared<PoLoader>(name);
  const std::string member = language + ".po";
  std::stringstream text;
  try {
    typename Traits::FileSystem vfs;
    vfs.setArchive(path);
    std::uint32_t size = 0;
    vfs.readFile(member, text, size);
  } catch (const typename Traits::Error&) {
    return loader;
  }
  loader->parse(text);
  Poco::Logger::get("PoManager")
      .trace("Loaded Po File " + member + " with " + std::to_string(loader->getCount()) +
             " strings successfully!");
  return loader;
}

template <class Traits>
std::string BasicPoManager<Traits>::getTranslation(const std::string& key) const {
  std::shared_lock lock(mutex_);
  for (const auto& [path, loader] : sets_) {
    if (!loader->isLoaded()) continue;
    std::string translation = loader->getTranslation(key);
    if (!translation.empty()) return translation;
  }
  return key;
}

template <class Traits>
std::string BasicPoManager<Traits>::getTranslationXML(const std::string& name) const {
  std::shared_lock lock(mutex_);
  for (const auto& [path, loader] : sets_) {
    if (loader->isLoaded() && loader->getName() == name) return loader->getTranslationXML();
  }
  return "<translations></translations>";
}

template <class Traits>
std::set<std::string> BasicPoManager<Traits>::getTranslationLanguageList() const {
  std::shared_lock lock(mutex_);
  return languages_;
}

}  // namespace Nelvor::Util
