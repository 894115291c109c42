// os/testing/fake_access_check.h: a scripted AccessCheck for tests. Accounts and the masks they
// hold on paths are set by the test; EffectiveAccess calls are counted, so tests can see which
// answers came from a cache.
// Thread-safety: one mutex guards the script and the count.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "os/access_check.h"

namespace hx::os::testing {

class FakeAccessCheck final : public AccessCheck {
 public:
  void AddAccount(const std::string& name, std::uint32_t uid) {
    std::lock_guard lock(mu_);
    accounts_[name] = Account{.name = name, .user = uid, .group = uid, .groups = {uid}};
  }
  // `name` holds `mask` on `path`.
  void Grant(const std::string& path, const std::string& name, std::uint32_t mask) {
    std::lock_guard lock(mu_);
    masks_[{path, name}] = mask;
  }
  int checks() const {
    std::lock_guard lock(mu_);
    return checks_;
  }

  hx::Result<Account> LookupAccount(const std::string& name) override {
    std::lock_guard lock(mu_);
    auto it = accounts_.find(name);
    if (it == accounts_.end()) return hx::Fail(hx::kNotFound, "no account " + name);
    return it->second;
  }

  // Paths without a grant do not exist.
  hx::Result<std::uint32_t> EffectiveAccess(const std::string& path,
                                            const Account& account) override {
    std::lock_guard lock(mu_);
    ++checks_;
    auto it = masks_.find({path, account.name});
    if (it == masks_.end()) return hx::Fail(hx::kNotFound, "stat " + path + ": no such file");
    return it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Account> accounts_;
  std::map<std::pair<std::string, std::string>, std::uint32_t> masks_;
  int checks_ = 0;
};

}  // namespace hx::os::testing
