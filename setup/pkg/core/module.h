// setup/pkg/core/module.h: what a setup module is.
//
// A module stands for one installable component of the server. Every module is a Module; the
// kinds below are further abstract classes that a module may also derive from, and a kind is
// tested with dynamic_cast:
//   Service      offers actions (install, setup, start, stop); the front ends list only these
//   Provisioner  reads its settings from the configuration when it is loaded
//   Validator    checks itself after provisioning
// Modules are registered by their descriptor: an ID and a factory that makes a new,
// unprovisioned instance.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "pkg/errors/error.h"

namespace hx::setup {

class Module;
class Context;

struct ModuleDescriptor {
  std::string ID;  // unique and not empty, e.g. "async-service"
  // A new, unprovisioned instance, or null.
  std::function<std::unique_ptr<Module>()> New;
};

class Module {
 public:
  virtual ~Module() = default;
  virtual ModuleDescriptor Descriptor() const = 0;
};

// One action of a Service. Value is the key under which the action is stored in Actions().
struct ActionOption {
  std::string Key;    // shown in menus: "1. Install"
  std::string Value;  // the action's key: "install"
  std::string Label;  // used in prompts and help: "Install"
  std::function<hx::Status()> ExecFunc;
};

class Service : public virtual Module {
 public:
  // May build a new map on every call.
  virtual std::map<std::string, ActionOption> Actions() = 0;
  virtual std::string Label() const = 0;
};

class Provisioner : public virtual Module {
 public:
  virtual hx::Status Provision(Context& context) = 0;
};

class Validator : public virtual Module {
 public:
  virtual hx::Status Validate() = 0;
};

}  // namespace hx::setup
