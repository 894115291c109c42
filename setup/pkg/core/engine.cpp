/*
 * Keeps the registry of modules and loads their instances on demand. Register checks a descriptor
 * before storing it, Descriptors hands out a sorted copy, and a Context built from such a copy
 * makes, provisions, validates and keeps the instances. The registry is guarded by mu_; Context's
 * methods take no lock.
 */
#include "setup/pkg/core/engine.h"

#include <algorithm>
#include <mutex>

namespace hx::setup {

hx::Status Engine::Register(const Module& module) {
  ModuleDescriptor descriptor = module.Descriptor();
  if (descriptor.ID.empty()) return hx::Fail(hx::kInvalidArgument, "module ID cannot be empty");
  if (!descriptor.New) return hx::Fail(hx::kInvalidArgument, "module New function cannot be nil");
  // A trial call: the instance is dropped at once. It runs before mu_ is taken, so the factory
  // does not execute under the lock.
  if (descriptor.New() == nullptr)
    return hx::Fail(hx::kInvalidArgument, "module New function must return a Module instance");
  std::unique_lock lock(mu_);
  if (descriptors_.contains(descriptor.ID))
    return hx::Fail(hx::kAlreadyExists, "module already registered");
  descriptors_.emplace(descriptor.ID, std::move(descriptor));
  return {};
}

std::vector<ModuleDescriptor> Engine::Descriptors() const {
  std::shared_lock lock(mu_);
  std::vector<ModuleDescriptor> out;
  for (const auto& [id, d] : descriptors_) out.push_back(d);
  std::sort(out.begin(), out.end(),
            [](const ModuleDescriptor& a, const ModuleDescriptor& b) { return a.ID < b.ID; });
  return out;
}

hx::Result<std::vector<Module*>> Context::Modules(
    const std::function<bool(const Module&)>& matches) {
  std::vector<Module*> out;
  for (const auto& descriptor : descriptors_) {
    // The kind test needs an object, so one is made even for an ID already loaded; in that case it
    // is discarded and the held one is returned.
    std::unique_ptr<Module> instance = descriptor.New ? descriptor.New() : nullptr;
    if (instance == nullptr || !matches(*instance)) continue;
    if (auto held = modules_.find(descriptor.ID); held != modules_.end()) {
      out.push_back(held->second.get());
      continue;
    }
    // Read before the move. The object keeps its address when modules_ takes ownership, so the
    // pointer stays good while the Context lives.
    Module* raw = instance.get();
    if (auto loaded = loadModule(descriptor.ID, std::move(instance)); !loaded)
      return std::unexpected(loaded.error());
    out.push_back(raw);
  }
  return out;
}

hx::Status Context::loadModule(const std::string& id, std::unique_ptr<Module> instance) {
  if (auto* p = dynamic_cast<Provisioner*>(instance.get())) {
    if (auto ok = p->Provision(*this); !ok)
      return hx::Fail(hx::wrap(ok.error(), "provision module " + id));
  }
  if (auto* v = dynamic_cast<Validator*>(instance.get())) {
    if (auto ok = v->Validate(); !ok) return hx::Fail(hx::wrap(ok.error(), "validate module " + id));
  }
  // Reached only when both steps passed: a failed instance is destroyed and the next Modules call
  // starts again with a new one.
  modules_.emplace(id, std::move(instance));
  return {};
}

}  // namespace hx::setup
