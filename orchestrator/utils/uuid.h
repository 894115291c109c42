// orchestrator/utils/uuid.h: random (version 4) UUIDs in their canonical 36-character form.
// Thread-safe.
#pragma once

#include <string>

namespace hx::orchestrator {

std::string NewUuid();

}  // namespace hx::orchestrator
