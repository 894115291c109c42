/*
 * Hashes a key to one mutex of a fixed array and returns a movable guard that holds plain pointers
 * to the locked mutexes, so a guard must not outlive its StripedLock.
 */
#include "pkg/cuckoo/striped_lock.h"

#include <utility>

#include "pkg/cuckoo/sharded_cuckoo.h"

namespace hx::structure {

// Stripes already held are released before the other guard's are taken over; the self-check keeps
// a self-move from unlocking them.
StripedLock::Unlock& StripedLock::Unlock::operator=(Unlock&& other) noexcept {
  if (this != &other) {
    (*this)();
    first_ = std::exchange(other.first_, nullptr);
    second_ = std::exchange(other.second_, nullptr);
  }
  return *this;
}

void StripedLock::Unlock::operator()() {
  // Each pointer is cleared as it is used, so the destructor finds nothing left after an explicit
  // call.
  if (second_ != nullptr) std::exchange(second_, nullptr)->unlock();
  if (first_ != nullptr) std::exchange(first_, nullptr)->unlock();
}

StripedLock::StripedLock(std::uint64_t stripes)
    : mus_(new std::mutex[RoundUpPow2(stripes)]),
      seed_(RandomSeed()),
      mask_(RoundUpPow2(stripes) - 1) {}

std::uint64_t StripedLock::idx(std::string_view key) const { return Hash(seed_, key) & mask_; }

StripedLock::Unlock StripedLock::Lock(std::string_view key) {
  std::mutex* m = &mus_[idx(key)];
  m->lock();
  return Unlock(m, nullptr);
}

StripedLock::Unlock StripedLock::LockTwo(std::string_view a, std::string_view b) {
  std::uint64_t i = idx(a), j = idx(b);
  if (i == j) return Lock(a);
  if (i > j) std::swap(i, j);
  mus_[i].lock();
  mus_[j].lock();
  return Unlock(&mus_[i], &mus_[j]);
}

}  // namespace hx::structure
