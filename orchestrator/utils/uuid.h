// orchestrator/utils/uuid.h: random (version 4) and time-ordered (version 7) UUIDs in their
// canonical 36-character form (pkg/uuid).
#pragma once

#include "pkg/uuid/uuid.h"

namespace hx::orchestrator {

using hx::NewUuid;
using hx::NewUuidV7;

}  // namespace hx::orchestrator
