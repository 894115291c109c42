// os/testing/fake_shell_opener.h: a shell opener that records what it was asked to open.
//
// Nothing is started. Opened() lists the targets of Open() and Edited() the paths of
// OpenInTextEditor(), in order; FailNext() makes the next call (of either kind) fail, as a
// machine without a desktop does (kNotFound), and such a call records nothing.
//
// Thread-safety: any thread; one mutex guards the records.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "os/shell_opener.h"

namespace hx::os::testing {

class FakeShellOpener final : public ShellOpener {
 public:
  void FailNext(hx::Error error) {
    std::lock_guard lock(mu_);
    failures_.push_back(std::move(error));
  }
  std::vector<std::string> Opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::vector<std::string> Edited() const {
    std::lock_guard lock(mu_);
    return edited_;
  }

  hx::Status Open(const std::string& target) override { return Record(opened_, target); }
  hx::Status OpenInTextEditor(const std::string& path) override { return Record(edited_, path); }

 private:
  hx::Status Record(std::vector<std::string>& into, const std::string& what) {
    std::lock_guard lock(mu_);
    if (!failures_.empty()) {
      hx::Error error = std::move(failures_.front());
      failures_.pop_front();
      return std::unexpected(std::move(error));
    }
    into.push_back(what);
    return {};
  }

  mutable std::mutex mu_;
  std::deque<hx::Error> failures_;
  std::vector<std::string> opened_;
  std::vector<std::string> edited_;
};

}  // namespace hx::os::testing
