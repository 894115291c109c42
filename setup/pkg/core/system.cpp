#include "setup/pkg/core/system.h"

#include <thread>

namespace hx::setup {
namespace {

SetupSystem& Current() {
  static SetupSystem current{&os::DefaultServiceRegistry(), &os::DefaultRegistryStore(),
                             &os::DefaultProcessLauncher(), &os::DefaultSystemInfo(),
                             [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
  return current;
}

}  // namespace

const SetupSystem& System() { return Current(); }

ScopedSystem::ScopedSystem(const SetupSystem& replacement) : saved_(Current()) {
  SetupSystem& current = Current();
  if (replacement.services) current.services = replacement.services;
  if (replacement.registry) current.registry = replacement.registry;
  if (replacement.launcher) current.launcher = replacement.launcher;
  if (replacement.system) current.system = replacement.system;
  if (replacement.pause) current.pause = replacement.pause;
}

ScopedSystem::~ScopedSystem() { Current() = saved_; }

}  // namespace hx::setup
