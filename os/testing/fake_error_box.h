// os/testing/fake_error_box.h: an error box that records what it was asked to show and returns.
// Thread-safety: any thread; one mutex guards the record.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "os/message_box.h"

namespace hx::os::testing {

class FakeErrorBox final : public ErrorBox {
 public:
  struct Shown {
    std::string caption;
    std::string text;
  };
  void Show(const std::string& caption, const std::string& text) override {
    std::lock_guard lock(mu_);
    shown_.push_back({caption, text});
  }
  // Every box shown, in order.
  std::vector<Shown> ShownBoxes() const {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Shown> shown_;
};

}  // namespace hx::os::testing
