// orchestrator/actor/orchestrator/orchestrator.h: the actors that supervise the consumer actors.
//
// An Orchestrator supervises the consumer actor of one worker group (or of one tenant of a
// group): it spawns the consumer on Started (kind = the group type, a random id, rebuilt after
// RestartDelay without limit), owns the group's number of message processors and hands it to
// the consumer with SetProcessors, changes it on SetProcessors / SpawnChild / KillChild (always
// kept between 1 and 64), replaces the consumer on RestartChildren and answers CountAlive.
//
// A TenantOrchestrator supervises a group that serves every tenant with a consumer of its own:
// it subscribes to the tenant monitor and keeps one child Orchestrator per tenant (kind
// "orchestrator", id "orchestrator:<group>:<tenant>"), made on TenantDiscovered and stopped on
// TenantRemoved. A task beside the actor turns the monitor's actions into those two messages;
// scaling and restart requests are forwarded to every tenant's orchestrator.
//
// Threads: the engine runs each actor's handler one message at a time. The restart tasks of an
// Orchestrator and the monitor task of a TenantOrchestrator run on threads of their own, only
// send messages to their actor, and are joined when the actor instance stops.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "orchestrator/actor/engine.h"
#include "orchestrator/logger/logger.h"
#include "orchestrator/tenants/tenants.h"
#include "pkg/errors/error.h"

namespace hx::orchestrator::orchestrators {

// Processors per consumer are kept within these bounds.
inline constexpr std::uint16_t kMinProcessors = 1;
inline constexpr std::uint16_t kMaxProcessors = 64;

// Tells the tenant orchestrator that a tenant appeared.
struct TenantDiscovered {
  std::string Name;
};
// Tells the tenant orchestrator that a tenant went away.
struct TenantRemoved {
  std::string Name;
};

// Given the orchestrator's logger, gives the producer of a consumer actor.
using ChildFunc = std::function<actor::Producer(log::Logger)>;

// What an Orchestrator supervises.
struct ChildOptions {
  std::chrono::nanoseconds RestartDelay{0};  // wait before a failed consumer is rebuilt; 0 = 1 s
  std::string GroupId;
  std::string Type;  // the group type, also the consumer's actor kind
  std::uint16_t Amount = 1;
  ChildFunc NewFunc;
};

// Given a logger and a tenant, gives the producer of that tenant's Orchestrator.
using TenantChildProducer =
    std::function<actor::Producer(log::Logger, const std::string& tenant)>;

struct TenantOrchestratorOptions {
  std::string GroupId;
  std::string GroupType;
  std::uint16_t AmountPerTenant = 1;
  TenantChildProducer ChildProducer;
  std::shared_ptr<tenants::Monitor> TenantsMonitor;
};

// The producer of Orchestrator actors; each instance draws its own id.
actor::Producer NewOrchestrator(log::Logger logger, ChildOptions options);

// The producer of TenantOrchestrator actors; every instance carries the same id (also its
// subscriber id at the monitor). Fails with "invalid options provided" without a ChildProducer
// or a TenantsMonitor.
hx::Result<actor::Producer> NewTenantOrchestrator(log::Logger logger,
                                                  TenantOrchestratorOptions options);

// `current` + `delta`, within 1..64.
std::uint16_t RaisedAmount(std::uint16_t current, std::uint16_t delta);
// `current` - `delta` when `delta` < `current`, else 1; within 1..64.
std::uint16_t LoweredAmount(std::uint16_t current, std::uint16_t delta);
// `n` within 1..64.
std::uint16_t BoundedAmount(std::int64_t n);

}  // namespace hx::orchestrator::orchestrators
