// orchestrator/utils/safe_value.h: values read and written under their own lock.
//
// SafeValue<T> keeps a T with a mutex; Get and Set take the lock for the copy only. The zero
// value holds T{} and is ready for use. SafeInt64 works on a SafeValue<int64_t> that its maker
// provides and adds Add(delta), which gives the new value.
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>

namespace hx::orchestrator {

template <class T>
class SafeValue {
 public:
  SafeValue() = default;
  explicit SafeValue(T v) : data_(std::move(v)) {}
  T Get() const {
    std::lock_guard lock(mu_);
    return data_;
  }
  void Set(T v) {
    std::lock_guard lock(mu_);
    data_ = std::move(v);
  }

 private:
  friend class SafeInt64;
  mutable std::mutex mu_;
  T data_{};
};

class SafeInt64 {
 public:
  explicit SafeInt64(SafeValue<std::int64_t>* value) : value_(value) {}
  std::int64_t Get() const { return value_->Get(); }
  void Set(std::int64_t v) { value_->Set(v); }
  std::int64_t Add(std::int64_t delta) {
    std::lock_guard lock(value_->mu_);
    value_->data_ += delta;
    return value_->data_;
  }

 private:
  SafeValue<std::int64_t>* value_;
};

}  // namespace hx::orchestrator
