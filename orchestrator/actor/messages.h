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

namespace hx::orchestrator::actor {

// Messages of a group supervisor, sent by the management API.
// CountAlive is a request answered with CountAliveResponse.
struct CountAlive {};
struct CountAliveResponse {
  std::int64_t Connections = 0;
  std::int64_t Amount = 0;
};
// Raises the processors per consumer (per tenant) by Amount.
struct SpawnChild {
  std::uint16_t Amount = 0;
};
// Lowers the processors per consumer (per tenant) by Amount, to no fewer than 1.
struct KillChild {
  std::uint16_t Amount = 0;
};
// Restarts the supervised consumers.
struct RestartChildren {};

}  // namespace hx::orchestrator::actor
