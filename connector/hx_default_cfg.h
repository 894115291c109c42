// connector/hx_default_cfg.h: machine-wide default settings of the API client's hosts.
//
// An administrator puts the defaults under the registry key
// HKEY_LOCAL_MACHINE\SOFTWARE\Ambrask\Harbex\DefaultCfg (one value per setting, read in the
// 64-bit view, else the 32-bit one), or into a property-list file; a host can fill a connector's
// configuration map from them. Values may hold "${USER}" and "${HOME}", which
// getExpandedValue replaces. Loading never fails: a missing source gives no values, and a read
// that fails keeps what was read before it.
//
// Thread-safety: loaded at construction; the const readers may then be called from any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "os/registry_store.h"
#include "os/system_info.h"

namespace Harbex {

inline constexpr char kDefaultCfgKey[] = "SOFTWARE\\Ambrask\\Harbex\\DefaultCfg";
inline constexpr char kDefaultCfgPlistName[] = "com.ambrask.harbex.defaultcfg.plist";

struct DefaultCfgSource {
  // 0: the registry; 1: a property-list file.
  int sourceKind = 0;
  // The registry and the system; the process's own when null.
  hx::os::RegistryStore* registry = nullptr;
  hx::os::SystemInfo* system = nullptr;
  // The property-list file; empty: the home folder's Library/Preferences/kDefaultCfgPlistName.
  std::string plistFile{};
};

class HXDefaultCfg {
 public:
  // The registry's defaults.
  HXDefaultCfg();
  explicit HXDefaultCfg(const DefaultCfgSource& source);
  virtual ~HXDefaultCfg();

  // Appends every key, in key order, to `keys` (which is not emptied first).
  void getKeys(std::vector<std::string>& keys) const;
  // The value; empty when the key is absent.
  std::string getValue(const std::string& key) const;
  std::string getExpandedValue(const std::string& key) const;
  // Every "${USER}" replaced by getUserName, then every "${HOME}" by getHomeFolder.
  std::string expandVariables(const std::string& text) const;
  // The account the process runs as (at most 256 characters); empty when unknown.
  std::string getUserName() const;
  // The user's Documents folder; empty when unknown.
  std::string getHomeFolder() const;

 private:
  void loadDefaults();
  void loadRegistry();
  void loadPropertyList();

  int sourceKind = 0;
  std::map<std::string, std::string> values;
  hx::os::RegistryStore* registry_;
  hx::os::SystemInfo* system_;
  std::string plistFile_;
};

}  // namespace Harbex
