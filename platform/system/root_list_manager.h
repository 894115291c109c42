// system/root_list_manager.h: the folders offered to users as top-level entries.
//
// One instance per process (Nelvor::RootListManager()), made after start-up has fixed the
// application root. Saved roots live in "<AppRoot>\rootlist.xml" (a variant row: path ->
// display name); roots added with the first flag live only in memory. The on/off switch is
// the ini value NELVOR/ENABLEROOTS ("1" on). Every change posts "ROOT_LIST_MODIFIED_EVENT".
// No lock: callers serialise their calls (the user manager's thread).
#pragma once

#include <string>
#include <vector>

#include "platform/data/variant.h"

namespace Nelvor::System {

class RootListItem {
 public:
  RootListItem() = default;
  RootListItem(const std::string& path, bool firstFlag, bool secondFlag, const std::string& name)
      : path(path), firstFlag(firstFlag), secondFlag(secondFlag), name(name) {}

  std::string path;
  // Not written to the file; left out by list filter 1.
  bool firstFlag = false;
  // Left out by list filter 2.
  bool secondFlag = false;
  std::string name;
};

class RootListManager {
 public:
  enum RootListFilter { ROOTS_ALL = 0, ROOTS_WITHOUT_FIRST = 1, ROOTS_WITHOUT_SECOND = 2 };

  // Reads the switch and the saved roots (a missing or damaged file: no roots).
  RootListManager();
  RootListManager(const RootListManager&) = default;
  RootListManager& operator=(const RootListManager&) = default;

  void enableRoots(bool on);
  bool enableRoots() const { return m_enabled; }
  // Appends copies of the matching roots, in list order.
  void getRootPathList(std::vector<RootListItem>& out, RootListFilter filter) const;
  // 1 when added, 0 when a root has that path (byte for byte).
  int rootPathAdd(const std::string& path, bool firstFlag, bool secondFlag,
                  const std::string& name);
  // 1 when removed, 0 when no root has that path.
  int rootPathRemove(const std::string& path);

 private:
  void postModified();

  Data::VariantRow m_savedRoots;
  std::vector<RootListItem> m_roots;
  std::string m_filePath;
  bool m_enabled = false;
};

}  // namespace Nelvor::System
