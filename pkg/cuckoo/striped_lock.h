// pkg/cuckoo/striped_lock.h: a fixed array of mutexes chosen by a hash of a text key.
//
// Lock(key) locks the key's stripe; LockTwo(a, b) locks the stripes of two keys in ascending
// stripe order (one stripe once when both map to it), so two threads locking overlapping pairs
// cannot deadlock. The mutexes are not re-entrant: a thread holding stripes must not lock more.
// Memory is bounded by the stripe count, however many keys exist.
//
// Thread-safe: the stripes are the only state and are plain mutexes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

namespace hx::structure {

class StripedLock {
 public:
  // Releases what Lock or LockTwo took, when called or when destroyed, whichever comes first.
  class Unlock {
   public:
    Unlock() = default;
    Unlock(Unlock&& other) noexcept : first_(other.first_), second_(other.second_) {
      other.first_ = other.second_ = nullptr;
    }
    Unlock& operator=(Unlock&& other) noexcept;
    Unlock(const Unlock&) = delete;
    Unlock& operator=(const Unlock&) = delete;
    ~Unlock() { (*this)(); }
    // Unlocks the higher-numbered stripe first, then the lower one. Further calls do nothing.
    void operator()();

   private:
    friend class StripedLock;
    Unlock(std::mutex* first, std::mutex* second) : first_(first), second_(second) {}
    std::mutex* first_ = nullptr;   // lower stripe (or the only one)
    std::mutex* second_ = nullptr;  // higher stripe, or null
  };

  // `stripes` is raised to the smallest power of two that is at least it, and at least 1.
  explicit StripedLock(std::uint64_t stripes);
  StripedLock(const StripedLock&) = delete;
  StripedLock& operator=(const StripedLock&) = delete;

  [[nodiscard]] Unlock Lock(std::string_view key);
  [[nodiscard]] Unlock LockTwo(std::string_view a, std::string_view b);
  std::uint64_t idx(std::string_view key) const;
  std::uint64_t StripeCount() const { return mask_ + 1; }

 private:
  std::unique_ptr<std::mutex[]> mus_;
  std::uint64_t seed_;
  std::uint64_t mask_;
};

}  // namespace hx::structure
