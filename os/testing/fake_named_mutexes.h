// os/testing/fake_named_mutexes.h: named mutexes kept by the test.
//
// A name exists while an object of it lives; one object at a time holds a name's mutex, as the
// system's. The fake records every name made, in order, and lets the test script a failure for
// a name's Create or TryLock (for example kAbandoned).
//
// Thread-safety: any thread; one mutex guards the fields (objects must not outlive the fake).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/named_mutex.h"

namespace hx::os::testing {

class FakeNamedMutexes final : public NamedMutexes {
 public:
  // Every later Create of `name` fails with `err`.
  void FailCreate(const std::string& name, hx::Error err) {
    std::lock_guard lock(mu_);
    create_failures_.insert_or_assign(name, std::move(err));
  }
  // Every later TryLock on an object of `name` fails with `err`.
  void FailLock(const std::string& name, hx::Error err) {
    std::lock_guard lock(mu_);
    lock_failures_.insert_or_assign(name, std::move(err));
  }
  // The names given to Create, in order (failed ones included).
  std::vector<std::string> Created() const {
    std::lock_guard lock(mu_);
    return created_;
  }
  // True while an object of `name` holds its mutex.
  bool Locked(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = names_.find(name);
    return it != names_.end() && it->second.holder != nullptr;
  }

  hx::Result<std::unique_ptr<NamedMutex>> Create(const std::string& name) override {
    if (auto ok = CheckMutexName(name); !ok) return std::unexpected(ok.error());
    std::lock_guard lock(mu_);
    created_.push_back(name);
    if (auto it = create_failures_.find(name); it != create_failures_.end())
      return std::unexpected(it->second);
    ++names_[name].objects;
    return std::make_unique<Object>(this, name);
  }

  hx::Result<bool> Exists(const std::string& name) override {
    if (auto ok = CheckMutexName(name); !ok) return std::unexpected(ok.error());
    std::lock_guard lock(mu_);
    auto it = names_.find(name);
    return it != names_.end() && it->second.objects > 0;
  }

 private:
  struct Name {
    int objects = 0;
    const NamedMutex* holder = nullptr;
  };

  class Object final : public NamedMutex {
   public:
    Object(FakeNamedMutexes* owner, std::string name) : owner_(owner), name_(std::move(name)) {}
    ~Object() override {
      std::lock_guard lock(owner_->mu_);
      Name& n = owner_->names_[name_];
      --n.objects;
      if (n.holder == this) n.holder = nullptr;
    }
    hx::Result<bool> TryLock() override {
      std::lock_guard lock(owner_->mu_);
      if (auto it = owner_->lock_failures_.find(name_); it != owner_->lock_failures_.end())
        return std::unexpected(it->second);
      Name& n = owner_->names_[name_];
      if (n.holder == nullptr) n.holder = this;
      return n.holder == this;
    }

   private:
    FakeNamedMutexes* owner_;
    std::string name_;
  };

  mutable std::mutex mu_;
  std::map<std::string, Name> names_;
  std::map<std::string, hx::Error> create_failures_;
  std::map<std::string, hx::Error> lock_failures_;
  std::vector<std::string> created_;
};

}  // namespace hx::os::testing
