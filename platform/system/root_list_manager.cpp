#include "platform/system/root_list_manager.h"

#include <algorithm>

#include "platform/misc/ini_config_manager.h"
#include "platform/misc/settings.h"
#include "platform/misc/singletons.h"
#include "platform/system/dispatcher.h"
#include "platform/util/message_util.h"
#include "platform/util/path.h"

namespace Nelvor::System {

namespace {

constexpr const char* kIniKey = "NELVOR";
constexpr const char* kIniName = "ENABLEROOTS";

Misc::IniConfigManager* ini() {
  Misc::Settings* settings = Nelvor::Settings();
  return settings ? settings->getIniConfigManager().get() : nullptr;
}

}  // namespace

RootListManager::RootListManager() {
  m_filePath =
      Util::joinWindowsPath(Nelvor::Settings()->getSetting("AppRoot").getString(), "rootlist.xml");
  if (Misc::IniConfigManager* db = ini()) {
    m_enabled = db->getConfigValue(kIniKey, kIniName, "0") == "1";
  }
  m_savedRoots.read(m_filePath);
  const Data::VariantRow loaded = m_savedRoots;  // the loop replaces fields of m_savedRoots
  for (const auto& [path, value] : loaded.entries()) {
    std::string name;
    if (const auto* text = std::get_if<std::string>(&value.getImpl()); text && !value.isEmpty()) {
      name = *text;
    } else {
      m_savedRoots.setVariantField(path, Data::VariantField(std::string()));
    }
    m_roots.emplace_back(path, false, false, name.empty() ? path : name);
  }
}

void RootListManager::enableRoots(bool on) {
  m_enabled = on;
  if (Misc::IniConfigManager* db = ini()) db->setConfigValue(kIniKey, kIniName, on ? "1" : "0");
  postModified();
}

void RootListManager::getRootPathList(std::vector<RootListItem>& out, RootListFilter filter) const {
  for (const auto& root : m_roots) {
    if (filter == ROOTS_ALL || (filter == ROOTS_WITHOUT_FIRST && !root.firstFlag) ||
        (filter == ROOTS_WITHOUT_SECOND && !root.secondFlag)) {
      out.push_back(root);
    }
  }
}

int RootListManager::rootPathAdd(const std::string& path, bool firstFlag, bool secondFlag,
                                 const std::string& name) {
  for (const auto& root : m_roots) {
    if (root.path == path) return 0;
  }
  m_roots.emplace_back(path, firstFlag, secondFlag, name.empty() ? path : name);
  if (!firstFlag) {
    m_savedRoots.setVariantField(path, Data::VariantField(name));
    m_savedRoots.write(m_filePath);
  }
  postModified();
  return 1;
}

int RootListManager::rootPathRemove(const std::string& path) {
  const auto removed =
      std::erase_if(m_roots, [&](const RootListItem& r) { return r.path == path; });
  if (removed == 0) return 0;
  Data::VariantRow kept;
  for (const auto& [name, field] : m_savedRoots.entries()) {
    if (name != path) kept.setVariantField(name, field);
  }
  m_savedRoots = kept;
  m_savedRoots.write(m_filePath);
  postModified();
  return 1;
}

void RootListManager::postModified() {
  auto message = Util::MessageUtil::createNewEventMessage("ROOT_LIST_MODIFIED_EVENT");
  Nelvor::Dispatcher()->postMessage(message);
}

}  // namespace Nelvor::System
