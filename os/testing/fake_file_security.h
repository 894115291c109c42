// os/testing/fake_file_security.h: a scripted FileSecurity for tests, and a wrapper that injects
// one failure into another FileSecurity (the real one, in tests on real files).
// Thread-safety: one mutex guards each object's state.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "os/file_error.h"
#include "os/file_security.h"
#include "pkg/errors/error.h"

namespace hx::os::testing {

// Failures a test injects: the error each step answers with while it is set.
struct FileSecurityFaults {
  std::optional<hx::Error> administrators = std::nullopt;  // AdministratorsOnly()
  std::optional<hx::Error> enable = std::nullopt;          // EnableOwnerPrivilege(true)
  std::optional<hx::Error> disable = std::nullopt;         // EnableOwnerPrivilege(false)
};

// Paths exist once the test gives them a list; owners are recorded by user id.
class FakeFileSecurity final : public FileSecurity {
 public:
  void AddPath(const std::string& path, AccessList list) {
    std::lock_guard lock(mu_);
    lists_[path] = std::move(list);
  }
  void SetFaults(FileSecurityFaults faults) {
    std::lock_guard lock(mu_);
    faults_ = std::move(faults);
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
  hx::Result<AccessList> AdministratorsOnly() override {
    std::lock_guard lock(mu_);
    if (faults_.administrators) return std::unexpected(*faults_.administrators);
    return AccessList{"administrators"};
  }
  hx::Result<AccessList> OwnerOnly() override { return AccessList{"owner"}; }
  hx::Status EnableOwnerPrivilege(bool enable) override {
    std::lock_guard lock(mu_);
    ++(enable ? enables_ : disables_);
    if (const auto& fault = enable ? faults_.enable : faults_.disable) {
      return std::unexpected(*fault);
    }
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
  FileSecurityFaults faults_;
  int enables_ = 0;
  int disables_ = 0;
};

// Forwards to `inner`, except for the steps given a fault. One thread sets the faults before
// the calls.
class FileSecurityWithFaults final : public FileSecurity {
 public:
  explicit FileSecurityWithFaults(FileSecurity& inner) : inner_(inner) {}
  void SetFaults(FileSecurityFaults faults) { faults_ = std::move(faults); }

  hx::Result<AccessList> ReadAccessList(const std::string& path) override {
    return inner_.ReadAccessList(path);
  }
  hx::Status ReplaceAccessList(const std::string& path, const AccessList& list) override {
    return inner_.ReplaceAccessList(path, list);
  }
  hx::Result<AccessList> AdministratorsOnly() override {
    if (faults_.administrators) return std::unexpected(*faults_.administrators);
    return inner_.AdministratorsOnly();
  }
  hx::Result<AccessList> OwnerOnly() override { return inner_.OwnerOnly(); }
  hx::Status EnableOwnerPrivilege(bool enable) override {
    if (const auto& fault = enable ? faults_.enable : faults_.disable) {
      return std::unexpected(*fault);
    }
    return inner_.EnableOwnerPrivilege(enable);
  }
  hx::Status SetOwner(const std::string& path, const Account& owner) override {
    return inner_.SetOwner(path, owner);
  }

 private:
  FileSecurity& inner_;
  FileSecurityFaults faults_;
};

}  // namespace hx::os::testing
