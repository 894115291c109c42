// os/file_identity.cpp: the identity numbers built from what the system reported, the same on
// every platform.
#include "os/file_identity.h"

namespace hx::os {
namespace {

std::uint64_t Mix(std::uint64_t x) {  // splitmix64 finaliser
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}

}  // namespace

std::uint64_t BirthReuse(std::int64_t seconds, std::uint32_t nanoseconds) {
  return Mix((static_cast<std::uint64_t>(seconds) << 30) ^ nanoseconds);
}

FileIndex MakeFileIndex(std::uint64_t device, std::uint64_t inode, std::uint64_t reuse) {
  const std::uint64_t high = Mix(Mix(device) ^ (inode >> 32) ^ Mix(reuse + 1));
  return FileIndex{static_cast<std::uint32_t>(inode), static_cast<std::uint32_t>(high)};
}

}  // namespace hx::os
