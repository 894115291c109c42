/*
 * Builds version 4 and version 7 UUIDs by drawing two 64-bit halves, forcing the version and
 * variant bits, and printing both as dashed hex. Each generator has its own engine and mutex, set
 * up on first use; the lock covers just the two draws.
 */
#include "pkg/uuid/uuid.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>

namespace hx {

namespace {

std::string Format(std::uint64_t hi, std::uint64_t lo) {
  // 36 characters plus the terminating null.
  char buf[37];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx",
                static_cast<unsigned>(hi >> 32), static_cast<unsigned>((hi >> 16) & 0xFFFF),
                static_cast<unsigned>(hi & 0xFFFF), static_cast<unsigned>(lo >> 48),
                static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
  return buf;
}

}  // namespace

std::string NewUuidV7() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
  std::uint64_t a, b;
  {
    std::lock_guard lock(mu);
    a = rng();
    b = rng();
  }
  // The shift keeps the low 48 bits of ms and frees 16 below them: 7 takes the top four, random
  // bits the other twelve.
  std::uint64_t hi = (ms << 16) | 0x7000ULL | (a & 0x0FFFULL);          // version 7
  std::uint64_t lo = (b & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // variant 10
  return Format(hi, lo);
}

std::string NewUuid() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t hi, lo;
  {
    std::lock_guard lock(mu);
    hi = rng();
    lo = rng();
  }
  hi = (hi & ~0xF000ULL) | 0x4000ULL;                         // version 4
  // Clears the top two bits, then sets the first: a leading byte of 0xFF becomes 0x3F, then 0xBF.
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // variant 10
  return Format(hi, lo);
}

}  // namespace hx
