// os/registry_tree.h: the registry as a tree in memory, and a store built on such a tree.
//
// The POSIX registry store keeps this tree in one file of the state folder; the test store keeps
// it in memory. Both read and change keys through RegistryTree and take the store's operations
// from TreeRegistryStore, so the rules of registry_store.h (names without regard to case, views,
// control sets, keys that always exist) are written once, here.
//
// Thread-safety: a RegistryTree is a plain value with no lock. TreeRegistryStore is as
// thread-safe as its Snapshot and Edit.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "os/registry_path.h"
#include "os/registry_store.h"

namespace hx::os {

class RegistryTree {
 public:
  // A tree with the keys that always exist.
  RegistryTree();
  RegistryTree(const RegistryTree& other);
  RegistryTree& operator=(const RegistryTree& other);
  RegistryTree(RegistryTree&&) noexcept;
  RegistryTree& operator=(RegistryTree&&) noexcept;
  ~RegistryTree();

  // The tree of a file written by Serialize. kCorrupt when it does not read back.
  static hx::Result<RegistryTree> Parse(std::string_view text);
  std::string Serialize() const;

  // The operations of RegistryStore on a stored path (StoredKeyPath), with its errors.
  bool Exists(const std::vector<std::string>& path) const;
  void Create(const std::vector<std::string>& path);
  hx::Status DeleteKey(const std::vector<std::string>& path);
  hx::Status DeleteTree(const std::vector<std::string>& path);
  hx::Result<std::vector<std::string>> SubKeyNames(const std::vector<std::string>& path) const;
  hx::Result<std::vector<std::string>> ValueNames(const std::vector<std::string>& path) const;
  hx::Result<RegistryValue> Read(const std::vector<std::string>& path, std::string_view name) const;
  hx::Status Write(const std::vector<std::string>& path, std::string_view name,
                   const RegistryValue& value);
  hx::Status DeleteValue(const std::vector<std::string>& path, std::string_view name);

  struct Node;

 private:
  std::unique_ptr<Node> root_;
};

// A RegistryStore over a tree that a subclass reads (Snapshot) and changes (Edit).
class TreeRegistryStore : public RegistryStore {
 public:
  hx::Result<bool> KeyExists(std::string_view path, RegistryView view) override;
  hx::Status CreateKey(std::string_view path, RegistryView view) override;
  hx::Status DeleteKey(std::string_view path, RegistryView view) override;
  hx::Status DeleteTree(std::string_view path, RegistryView view) override;
  hx::Result<std::vector<std::string>> SubKeyNames(std::string_view path,
                                                   RegistryView view) override;
  hx::Result<std::vector<std::string>> ValueNames(std::string_view path,
                                                  RegistryView view) override;
  hx::Result<RegistryValue> ReadValue(std::string_view path, RegistryView view,
                                      std::string_view name) override;
  hx::Status WriteValue(std::string_view path, RegistryView view, std::string_view name,
                        const RegistryValue& value) override;
  hx::Status DeleteValue(std::string_view path, RegistryView view, std::string_view name) override;

 protected:
  // The tree as it is now.
  virtual hx::Result<RegistryTree> Snapshot() = 0;
  // Applies `change` to the tree atomically: kept when it succeeds, dropped when it fails (its
  // error is the result). kPermissionDenied when the store may not be changed.
  virtual hx::Status Edit(const std::function<hx::Status(RegistryTree&)>& change) = 0;
};

}  // namespace hx::os
