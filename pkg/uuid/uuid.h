// pkg/uuid/uuid.h: random (version 4) and time-ordered (version 7) UUIDs in their canonical
// 36-character lower-case form. Thread-safe.
#pragma once

#include <string>

namespace hx {

// A random (version 4) UUID.
std::string NewUuid();
// A time-ordered (version 7) UUID: Unix milliseconds in the first 48 bits, then random bits.
std::string NewUuidV7();

}  // namespace hx
