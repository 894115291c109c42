// os/testing/fake_registry_store.h: a registry store in memory, for tests.
//
// It follows every rule of os/registry_store.h (it shares the tree of the real store) and adds
// scripted failures: a store that refuses changes (a program without administrator rights) and
// errors for the next calls (with calls let through between them).
//
// Thread-safety: any thread; one mutex guards the tree and the script.
#pragma once

#include <deque>
#include <mutex>
#include <optional>

#include "os/registry_tree.h"

namespace hx::os::testing {

class FakeRegistryStore final : public TreeRegistryStore {
 public:
  // Every change (and every open for writing) fails with kPermissionDenied while set.
  void SetReadOnly(bool read_only) {
    std::lock_guard lock(mu_);
    read_only_ = read_only;
  }
  // The next calls, one per error, fail with these errors, in order.
  void FailNext(hx::Error error) {
    std::lock_guard lock(mu_);
    failures_.push_back(std::move(error));
  }
  // In that script, the next `calls` calls go through; a later FailNext hits the call after.
  void PassNext(int calls) {
    std::lock_guard lock(mu_);
    failures_.insert(failures_.end(), calls, std::nullopt);
  }
  // A copy of the tree as it is.
  RegistryTree Tree() const {
    std::lock_guard lock(mu_);
    return tree_;
  }

  hx::Status CheckWritable() override {
    std::lock_guard lock(mu_);
    if (auto failed = TakeFailure(); !failed) return failed;
    return WriteAllowed();
  }

 protected:
  hx::Result<RegistryTree> Snapshot() override {
    std::lock_guard lock(mu_);
    if (auto failed = TakeFailure(); !failed) return std::unexpected(failed.error());
    return tree_;
  }
  hx::Status Edit(const std::function<hx::Status(RegistryTree&)>& change) override {
    std::lock_guard lock(mu_);
    if (auto failed = TakeFailure(); !failed) return failed;
    if (auto allowed = WriteAllowed(); !allowed) return allowed;
    RegistryTree copy = tree_;
    if (auto changed = change(copy); !changed) return changed;
    tree_ = std::move(copy);
    return {};
  }

 private:
  hx::Status TakeFailure() {  // REQUIRES: mu_ held
    if (failures_.empty()) return {};
    std::optional<hx::Error> error = std::move(failures_.front());
    failures_.pop_front();
    if (!error) return {};
    return std::unexpected(std::move(*error));
  }
  hx::Status WriteAllowed() const {  // REQUIRES: mu_ held
    if (!read_only_) return {};
    return hx::Fail(hx::kPermissionDenied, "registry: changes refused");
  }

  mutable std::mutex mu_;
  RegistryTree tree_;
  bool read_only_ = false;
  std::deque<std::optional<hx::Error>> failures_;  // nullopt: a call that goes through
};

}  // namespace hx::os::testing
