#include "os/registry_store.h"
#include "os/registry_tree.h"
#include "os/state_folder.h"

namespace hx::os {
namespace {

constexpr char kRegistryFile[] = "registry.json";

// The registry of the state folder in one file, re-read at each call: other processes change it.
class PosixRegistryStore final : public TreeRegistryStore {
 public:
  hx::Status CheckWritable() override {
    auto lock = LockStateFolder(StateFolderPath());
    if (!lock) return std::unexpected(lock.error());
    return {};
  }

 protected:
  hx::Result<RegistryTree> Snapshot() override { return Load(StateFolderPath()); }

  hx::Status Edit(const std::function<hx::Status(RegistryTree&)>& change) override {
    auto lock = LockStateFolder(StateFolderPath());
    if (!lock) return std::unexpected(lock.error());
    auto tree = Load(lock->Folder());
    if (!tree) return std::unexpected(tree.error());
    if (auto changed = change(*tree); !changed) return changed;
    return ReplaceStateFile(*lock, kRegistryFile, tree->Serialize());
  }

 private:
  static hx::Result<RegistryTree> Load(const std::string& folder) {
    auto text = ReadStateFile(folder, kRegistryFile);
    if (!text) {
      if (hx::is(text.error(), hx::kNotFound)) return RegistryTree();  // nothing written yet
      return std::unexpected(text.error());
    }
    return RegistryTree::Parse(*text);
  }
};

}  // namespace

RegistryStore& DefaultRegistryStore() {
  static PosixRegistryStore store;
  return store;
}

}  // namespace hx::os
