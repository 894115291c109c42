/*
 * Keeps the registry as one tree in a single JSON file of the state folder. A read loads and
 * parses the file. A change holds the folder lock from before the load until the whole file has
 * been replaced, and an error on the way leaves the file as it was. Environment references are
 * expanded separately, from the process's own environment.
 */
#include <cstdlib>

#include "os/registry_store.h"
#include "os/registry_tree.h"
#include "os/state_folder.h"

extern char** environ;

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
    // Loaded only once the lock is held, so that a change another process has just made is not
    // overwritten from an older tree.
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

std::string ExpandEnvironmentReferences(std::string_view text) {
  return ExpandEnvironmentReferences(text, [](std::string_view name) -> std::optional<std::string> {
    if (const char* exact = std::getenv(std::string(name).c_str())) return std::string(exact);
    // Reached when the exact spelling is not set: the first entry that matches without regard to
    // case wins, so %path% finds PATH.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      const auto eq = entry.find('=');
      if (eq != std::string_view::npos && FoldedName(entry.substr(0, eq)) == FoldedName(name))
        return std::string(entry.substr(eq + 1));
    }
    return std::nullopt;
  });
}

}  // namespace hx::os
