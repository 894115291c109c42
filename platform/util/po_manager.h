// util/po_manager.h: the translation sets of the process and the current language.
//
// A set is one zip archive holding one ".po" file per language ("english.po", ...). Look-ups walk
// the sets in ascending byte order of their archive paths and take the first translation found;
// a key no set holds is its own translation. The one instance is `Nelvor::PoManager()`.
// Safe to share between threads: look-ups take the set map's lock shared, changes take it
// exclusively and read the archives before they take it, so look-ups never wait on a file.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "platform/util/po_loader.h"

namespace Nelvor::Util {

class PoManager {
 public:
  PoManager();
  PoManager(const PoManager&) = delete;
  PoManager& operator=(const PoManager&) = delete;

  // Adds the master set and takes the language list from its members' names (each name before
  // its last "."). False when a master was added before or the archive cannot be read (logged on
  // "PoManager"); otherwise the result of addPoVfs.
  bool addMasterPoVfs(const std::string& path, const std::string& name);
  // Adds a set; false when a set with this path exists, else whether the current language's file
  // was loaded (the set is added in both cases).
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
  // A new loader of the set for the current language; not loaded when the archive or the
  // language's file is missing.
  std::shared_ptr<PoLoader> changeLanguage(const std::string& path, const std::string& name,
                                           const std::string& language) const;

  std::mutex changes_;  // one change (add, remove, language) at a time
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<const PoLoader>> sets_;
  std::string language_ = "english";
  bool master_ = false;
  std::set<std::string> languages_;
};

}  // namespace Nelvor::Util
