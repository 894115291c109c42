// orchestrator/actor/messages.h: actor messages shared by the orchestrator's actors.
#pragma once

#include <cstdint>

#include "pkg/errors/error.h"

namespace hx::orchestrator::actor {

// A liveness probe and its answer.
struct Ping {};
struct Pong {};
// Desired number of message processors of a consumer actor.
struct SetProcessors {
  std::uint16_t Amount = 0;
};
// A consumer's processors are all down: the consumer aborts and is rebuilt.
struct UnexpectedError {
  hx::Error Error;
};

}  // namespace hx::orchestrator::actor
