// setup/pkg/core/engine.h: the registry of setup modules and the context of one program run.
//
// Both front ends use them in this order: load the configuration, NewEngine and Register each
// module, Descriptors, NewContext, then Modules<Service>() for the modules that offer actions.
//
//   Engine   the registered descriptors by ID, guarded by a reader/writer lock.
//   Context  the descriptors in ID order, the configuration, and the module instances loaded so
//            far. Modules<Kind>() makes a fresh instance of every descriptor on each call, keeps
//            those of the wanted kind, and provisions and validates each once per ID: a second
//            call returns the instances of the first.
//
// Errors (texts as the front ends print them): "module ID cannot be empty", "module New function
// cannot be nil", "module New function must return a Module instance", "module already
// registered", "provision module <ID>: <cause>", "validate module <ID>: <cause>".
//
// Thread-safety: Engine may be used from any thread. A Context belongs to the one task that runs
// the front end.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "pkg/errors/error.h"
#include "setup/pkg/core/config.h"
#include "setup/pkg/core/module.h"

namespace hx::setup {

class Engine {
 public:
  // Adds the module's descriptor; nothing is stored on failure.
  hx::Status Register(const Module& module);
  // Every registered descriptor, sorted by ID (byte order).
  std::vector<ModuleDescriptor> Descriptors() const;

 private:
  std::map<std::string, ModuleDescriptor> descriptors_;
  std::map<std::string, std::shared_ptr<Module>> modules_;  // kept empty
  mutable std::shared_mutex mu_;
};

inline Engine NewEngine() { return Engine(); }

class Context {
 public:
  Context(std::vector<ModuleDescriptor> descriptors, Config config)
      : descriptors_(std::move(descriptors)), config_(std::move(config)) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const Config& Configuration() const { return config_; }

  // The registered modules that `matches` accepts, made and loaded on first use, in ID order.
  hx::Result<std::vector<Module*>> Modules(const std::function<bool(const Module&)>& matches);

  // The registered modules of kind `Kind` (a module interface such as Service, or a concrete
  // module type).
  template <class Kind>
  hx::Result<std::vector<Kind*>> Modules() {
    auto found = Modules([](const Module& m) {
      if constexpr (std::is_same_v<Kind, Module>) {
        return true;
      } else {
        return dynamic_cast<const Kind*>(&m) != nullptr;
      }
    });
    if (!found) return std::unexpected(found.error());
    std::vector<Kind*> out;
    for (Module* m : *found) out.push_back(dynamic_cast<Kind*>(m));
    return out;
  }

 private:
  // Provisions and validates a new instance and keeps it under `id`.
  hx::Status loadModule(const std::string& id, std::unique_ptr<Module> instance);

  std::vector<ModuleDescriptor> descriptors_;
  std::map<std::string, std::unique_ptr<Module>> modules_;
  hx::setup::Config config_;
};

inline Context NewContext(std::vector<ModuleDescriptor> descriptors, Config config) {
  return Context(std::move(descriptors), std::move(config));
}

}  // namespace hx::setup
