#include "platform/util/po_manager.h"

#include <Poco/Logger.h>

#include <sstream>
#include <vector>

#include "platform/data/exception.h"
#include "platform/util/virtual_fs.h"

namespace Nelvor::Util {

PoManager::PoManager() = default;

bool PoManager::addMasterPoVfs(const std::string& path, const std::string& name) {
  {
    std::lock_guard change(changes_);
    if (master_) return false;
    std::vector<std::string> members;
    try {
      VirtualFS vfs;
      vfs.setArchive(path);
      vfs.getArchiveMembers(members, "*");
    } catch (const Nelvor::Exception& e) {
      Poco::Logger::get("PoManager")
          .error(std::string("Nelvor::Util::PoManager::addMasterPoVfs") + "Exception " + e.what());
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

bool PoManager::addPoVfs(const std::string& path, const std::string& name) {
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

bool PoManager::removePoVfs(const std::string& path) {
  std::lock_guard change(changes_);
  std::unique_lock lock(mutex_);
  return sets_.erase(path) > 0;
}

bool PoManager::setLanguage(const std::string& language) {
  std::lock_guard change(changes_);
  std::map<std::string, std::shared_ptr<const PoLoader>> reloaded;
  {
    std::shared_lock lock(mutex_);
    reloaded = sets_;
  }
  for (auto& [path, loader] : reloaded) loader = changeLanguage(path, loader->getName(), language);
  std::unique_lock lock(mutex_);
  language_ = language;
  sets_ = std::move(reloaded);
  return true;
}

std::string PoManager::getLanguage() const {
  std::shared_lock lock(mutex_);
  return language_;
}

std::shared_ptr<PoLoader> PoManager::changeLanguage(const std::string& path,
                                                    const std::string& name,
                                                    const std::string& language) const {
  auto loader = std::make_shared<PoLoader>(name);
  const std::string member = language + ".po";
  std::stringstream text;
  try {
    VirtualFS vfs;
    vfs.setArchive(path);
    std::uint32_t size = 0;
    vfs.readFile(member, text, size);
  } catch (const Nelvor::Exception&) {
    return loader;
  }
  loader->parse(text);
  Poco::Logger::get("PoManager")
      .trace("Loaded Po File " + member + " with " + std::to_string(loader->getCount()) +
             " strings successfully!");
  return loader;
}

std::string PoManager::getTranslation(const std::string& key) const {
  std::shared_lock lock(mutex_);
  for (const auto& [path, loader] : sets_) {
    if (!loader->isLoaded()) continue;
    std::string translation = loader->getTranslation(key);
    if (!translation.empty()) return translation;
  }
  return key;
}

std::string PoManager::getTranslationXML(const std::string& name) const {
  std::shared_lock lock(mutex_);
  for (const auto& [path, loader] : sets_) {
    if (loader->isLoaded() && loader->getName() == name) return loader->getTranslationXML();
  }
  return "<translations></translations>";
}

std::set<std::string> PoManager::getTranslationLanguageList() const {
  std::shared_lock lock(mutex_);
  return languages_;
}

}  // namespace Nelvor::Util
