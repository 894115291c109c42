// os/testing/fake_share_lock.h: a scripted ShareLock for tests. Opens succeed unless a failure
// was scripted for the path; the fake counts opens and the opens still held.
// Thread-safety: one mutex guards the script and the counts.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "os/share_lock.h"

namespace hx::os::testing {

class FakeShareLock final : public ShareLock {
 public:
  // Every later Open of `path` fails with `err`.
  void Fail(const std::string& path, hx::Error err) {
    std::lock_guard lock(mu_);
    failures_.insert_or_assign(path, std::move(err));
  }
  int opens() const {
    std::lock_guard lock(mu_);
    return opens_;
  }
  int held() const {
    std::lock_guard lock(mu_);
    return held_;
  }

  hx::Result<std::unique_ptr<SharedFile>> Open(const std::string& path, const ShareMode&) override {
    std::lock_guard lock(mu_);
    ++opens_;
    if (auto it = failures_.find(path); it != failures_.end()) return std::unexpected(it->second);
    ++held_;
    return std::make_unique<Held>(this);
  }

 private:
  class Held final : public SharedFile {
   public:
    explicit Held(FakeShareLock* owner) : owner_(owner) {}
    ~Held() override {
      std::lock_guard lock(owner_->mu_);
      --owner_->held_;
    }

   private:
    FakeShareLock* owner_;
  };

  mutable std::mutex mu_;
  std::map<std::string, hx::Error> failures_;
  int opens_ = 0;
  int held_ = 0;
};

}  // namespace hx::os::testing
