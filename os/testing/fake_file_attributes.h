// os/testing/fake_file_attributes.h: file attributes set by the test, Windows-style.
//
// Entries exist only when the test adds them; each has its own hidden attribute (whatever its
// name) and link flag, as on Windows. SetHidden() changes the attribute of an added entry and
// records the call; an entry not added gives kNotFound everywhere.
//
// Thread-safety: any thread; one mutex guards the entries.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "os/file_attributes.h"

namespace hx::os::testing {

class FakeFileAttributes final : public FileAttributes {
 public:
  void Add(const std::string& path, bool hidden = false, bool link = false) {
    std::lock_guard lock(mu_);
    entries_[path] = {hidden, link};
  }
  // The SetHidden calls on existing entries, in order.
  std::vector<std::pair<std::string, bool>> HiddenChanges() const {
    std::lock_guard lock(mu_);
    return changes_;
  }

  hx::Result<bool> IsHidden(const std::string& path) override {
    std::lock_guard lock(mu_);
    auto it = entries_.find(path);
    if (it == entries_.end()) return Missing(path);
    return it->second.hidden;
  }
  hx::Status SetHidden(const std::string& path, bool hidden) override {
    std::lock_guard lock(mu_);
    auto it = entries_.find(path);
    if (it == entries_.end()) return Missing(path);
    it->second.hidden = hidden;
    changes_.emplace_back(path, hidden);
    return {};
  }
  hx::Result<bool> IsLink(const std::string& path) override {
    std::lock_guard lock(mu_);
    auto it = entries_.find(path);
    if (it == entries_.end()) return Missing(path);
    return it->second.link;
  }

 private:
  struct Entry {
    bool hidden = false;
    bool link = false;
  };
  static std::unexpected<hx::Error> Missing(const std::string& path) {
    return hx::Fail(hx::kNotFound, "lstat " + path + ": No such file or directory");
  }

  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::vector<std::pair<std::string, bool>> changes_;
};

}  // namespace hx::os::testing
