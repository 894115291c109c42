// os/testing/fake_file_security.h: a scripted FileSecurity for tests, and a wrapper that injects
// one failure into another FileSecurity (the real one, in tests on real files).
// Thread-safety: one mutex guards each object's state.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "os/file_error.h"
#include "os/file_security.h"

namespace hx::os::testing {

// Paths exist once the test gives them a list; owners are recorded by user id.
class FakeFileSecurity final : public FileSecurity {
 public:
  void AddPath(const std::string& path, AccessList list) {
    std::lock_guard lock(mu_);
    lists_[path] = std::move(list);
  }
  void FailPrivilege(bool fail) {
    std::lock_guard lock(mu_);
    fail_privilege_ = fail;
  }
  std::optional<AccessList> ListOf(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = lists_.find(path);
    return it == lists_.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<std::uint32_t> OwnerOf(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = owners_.find(path);
    return it == owners_.end() ? std::nullopt : std::optional(it->second);
  }
  // Privilege steps taken, enables and disables.
  int enables() const {
    std::lock_guard lock(mu_);
    return enables_;
  }
  int disables() const {
    std::lock_guard lock(mu_);
    return disables_;
  }

  hx::Result<AccessList> ReadAccessList(const std::string& path) override {
    std::lock_guard lock(mu_);
    auto it = lists_.find(path);
    if (it == lists_.end()) return hx::Fail(hx::kNotFound, "read access list " + path);
    return it->second;
  }
  hx::Status ReplaceAccessList(const std::string& path, const AccessList& list) override {
    std::lock_guard lock(mu_);
    auto it = lists_.find(path);
    if (it == lists_.end()) return hx::Fail(hx::kNotFound, "write access list " + path);
    it->second = list;
    return {};
  }
  hx::Result<AccessList> AdministratorsOnly() override { return AccessList{"administrators"}; }
  hx::Result<AccessList> OwnerOnly() override { return AccessList{"owner"}; }
  hx::Status EnableOwnerPrivilege(bool enable) override {
    std::lock_guard lock(mu_);
    ++(enable ? enables_ : disables_);
    if (enable && fail_privilege_) return hx::Fail(kPrivilegeNotHeld, "privilege not held");
    return {};
  }
  hx::Status SetOwner(const std::string& path, const Account& owner) override {
    std::lock_guard lock(mu_);
    if (!lists_.contains(path)) return hx::Fail(hx::kNotFound, "set owner of " + path);
    owners_[path] = owner.user;
    return {};
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, AccessList> lists_;
  std::map<std::string, std::uint32_t> owners_;
  bool fail_privilege_ = false;
  int enables_ = 0;
  int disables_ = 0;
};

// Forwards to `inner`, except that enabling the owner privilege fails when asked to.
class FileSecurityWithFaults final : public FileSecurity {
 public:
  explicit FileSecurityWithFaults(FileSecurity& inner) : inner_(inner) {}
  void FailPrivilege(bool fail) { fail_privilege_ = fail; }

  hx::Result<AccessList> ReadAccessList(const std::string& path) override {
    return inner_.ReadAccessList(path);
  }
  hx::Status ReplaceAccessList(const std::string& path, const AccessList& list) override {
    return inner_.ReplaceAccessList(path, list);
  }
  hx::Result<AccessList> AdministratorsOnly() override { return inner_.AdministratorsOnly(); }
  hx::Result<AccessList> OwnerOnly() override { return inner_.OwnerOnly(); }
  hx::Status EnableOwnerPrivilege(bool enable) override {
    if (enable && fail_privilege_) return hx::Fail(kPrivilegeNotHeld, "privilege not held");
    return inner_.EnableOwnerPrivilege(enable);
  }
  hx::Status SetOwner(const std::string& path, const Account& owner) override {
    return inner_.SetOwner(path, owner);
  }

 private:
  FileSecurity& inner_;
  bool fail_privilege_ = false;
};

}  // namespace hx::os::testing
