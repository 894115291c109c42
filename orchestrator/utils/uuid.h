// orchestrator/utils/uuid.h: random (version 4) and time-ordered (version 7) UUIDs in their
// canonical 36-character form.
// Thread-safe.
#pragma once

#include <string>

namespace hx::orchestrator {

std::string NewUuid();
// A time-ordered (version 7) UUID: Unix milliseconds in the first 48 bits, then random bits.
std::string NewUuidV7();

}  // namespace hx::orchestrator
