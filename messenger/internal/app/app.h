// messenger/internal/app/app.h: the messenger program: `run` and `util`.
#pragma once

#include <chrono>

#include "messenger/pkg/config/config.h"
#include "pkg/errors/error.h"

namespace hx::messenger::app {

// The whole program; returns the exit code.
int Main(int argc, char** argv);

// How long a stop signal waits for events that were acknowledged but not yet stored.
inline constexpr std::chrono::seconds kShutdownDrain{30};

}  // namespace hx::messenger::app
