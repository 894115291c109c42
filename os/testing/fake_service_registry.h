// os/testing/fake_service_registry.h: services without processes, for tests.
//
// Records are real records (service_records.h) in a registry store, by default a
// FakeRegistryStore of its own, so that what a test reads under
// "SYSTEM\CurrentControlSet\Services" is what the real registry would hold. The processes are a
// script: a service that starts runs at once, unless the test scripted the states it passes
// through first (start pending, ...), refused its start, or made the service manager impossible
// to open. It counts the start and stop requests each service got.
//
// Thread-safety: any thread; one mutex guards the script and the states.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "os/service_records.h"
#include "os/service_registry.h"
#include "os/testing/fake_registry_store.h"

namespace hx::os::testing {

class FakeServiceRegistry final : public ServiceRegistry {
 public:
  FakeServiceRegistry() : records_(own_store_) {}
  // Records go to `store`, which must outlive the fake.
  explicit FakeServiceRegistry(RegistryStore& store) : records_(store) {}

  // --- the script ---
  // While set, the manager cannot be opened: every call fails with kPermissionDenied.
  void SetUnavailable(bool unavailable) {
    std::lock_guard lock(mu_);
    unavailable_ = unavailable;
  }
  // The next start of `name` fails with `error`; the service stays stopped.
  void RefuseStart(std::string_view name, hx::Error error) {
    std::lock_guard lock(mu_);
    Run(name).refusals.push_back(std::move(error));
  }
  // The states that State() reports after a start (or a stop) of `name`, one per call, before
  // the service runs (or has stopped): {kStartPending, kStartPending} makes two calls see start
  // pending. A state that stays forever: end the list with it and use SetState afterwards.
  void ScriptStart(std::string_view name, std::vector<ServiceState> states) {
    std::lock_guard lock(mu_);
    Run(name).start_script = std::move(states);
  }
  void ScriptStop(std::string_view name, std::vector<ServiceState> states) {
    std::lock_guard lock(mu_);
    Run(name).stop_script = std::move(states);
  }
  // Puts `name` in `state` now, dropping the pending states left.
  void SetState(std::string_view name, ServiceState state) {
    std::lock_guard lock(mu_);
    Run(name).pending.clear();
    Run(name).state = state;
  }
  int Starts(std::string_view name) {
    std::lock_guard lock(mu_);
    return Run(name).starts;
  }
  int Stops(std::string_view name) {
    std::lock_guard lock(mu_);
    return Run(name).stops;
  }
  // The fake's own store (unused when a store was given).
  FakeRegistryStore& OwnStore() { return own_store_; }

  // --- ServiceRegistry ---
  hx::Status Connect() override {
    std::lock_guard lock(mu_);
    return Open();
  }
  hx::Result<bool> Exists(std::string_view name) override {
    std::lock_guard lock(mu_);
    if (auto ok = Open(); !ok) return std::unexpected(ok.error());
    auto exists = records_.Exists(name);
    if (!exists || !*exists) return exists;
    if (auto state = Settle(name); !state) return std::unexpected(state.error());
    return records_.Exists(name);
  }
  hx::Result<ServiceState> State(std::string_view name) override {
    std::lock_guard lock(mu_);
    if (auto ok = Required(name); !ok) return std::unexpected(ok.error());
    auto& run = Run(name);
    if (!run.pending.empty()) {
      const ServiceState now = run.pending.front();
      run.pending.pop_front();
      return now;
    }
    return Settle(name);
  }
  hx::Status Create(const ServiceConfig& config) override {
    std::lock_guard lock(mu_);
    if (auto ok = Open(); !ok) return ok;
    if (auto exists = records_.Exists(config.name); exists && *exists) (void)Settle(config.name);
    return records_.Create(config);
  }
  hx::Status SetStartMode(std::string_view name, ServiceStartMode mode) override {
    std::lock_guard lock(mu_);
    if (auto ok = Open(); !ok) return ok;
    return records_.SetStartMode(name, mode);
  }
  hx::Status SetDescription(std::string_view name, std::string_view description) override {
    std::lock_guard lock(mu_);
    if (auto ok = Open(); !ok) return ok;
    return records_.SetDescription(name, description);
  }
  hx::Result<std::string> CommandLine(std::string_view name) override {
    std::lock_guard lock(mu_);
    if (auto ok = Open(); !ok) return std::unexpected(ok.error());
    return records_.CommandLine(name);
  }
  hx::Status Start(std::string_view name) override {
    std::lock_guard lock(mu_);
    if (auto ok = Required(name); !ok) return ok;
    auto& run = Run(name);
    if (Current(run) != ServiceState::kStopped)
      return hx::Fail(kServiceAlreadyRunning, "start service " + std::string(name) + ": " +
                                                  std::string(ServiceStateName(Current(run))));
    if (auto marked = records_.MarkedForDelete(name); marked && *marked)
      return hx::Fail(kServiceMarkedForDelete,
                      "start service " + std::string(name) + ": marked for delete");
    ++run.starts;
    if (!run.refusals.empty()) {
      hx::Error error = std::move(run.refusals.front());
      run.refusals.pop_front();
      return std::unexpected(std::move(error));
    }
    run.pending.assign(run.start_script.begin(), run.start_script.end());
    run.state = ServiceState::kRunning;
    return {};
  }
  hx::Status Stop(std::string_view name) override {
    std::lock_guard lock(mu_);
    if (auto ok = Required(name); !ok) return ok;
    auto& run = Run(name);
    if (Current(run) == ServiceState::kStopped)
      return hx::Fail(kServiceNotActive, "stop service " + std::string(name) + ": not running");
    ++run.stops;
    run.pending.assign(run.stop_script.begin(), run.stop_script.end());
    run.state = ServiceState::kStopped;
    return {};
  }
  hx::Status Delete(std::string_view name) override {
    std::lock_guard lock(mu_);
    if (auto ok = Required(name); !ok) return ok;
    if (auto marked = records_.MarkedForDelete(name); marked && *marked)
      return hx::Fail(kServiceMarkedForDelete,
                      "delete service " + std::string(name) + ": marked for delete");
    if (Current(Run(name)) != ServiceState::kStopped) return records_.MarkForDelete(name);
    runs_.erase(FoldedName(name));
    return records_.Remove(name);
  }

 private:
  struct ServiceRun {
    ServiceState state = ServiceState::kStopped;
    std::deque<ServiceState> pending;
    std::vector<ServiceState> start_script, stop_script;
    std::deque<hx::Error> refusals;
    int starts = 0, stops = 0;
  };

  static ServiceState Current(const ServiceRun& run) {
    return run.pending.empty() ? run.state : run.pending.front();
  }
  ServiceRun& Run(std::string_view name) { return runs_[FoldedName(name)]; }  // REQUIRES: mu_ held
  hx::Status Open() const {                                                   // REQUIRES: mu_ held
    if (!unavailable_) return {};
    return hx::Fail(hx::kPermissionDenied, "open service manager: access denied");
  }
  hx::Status Required(std::string_view name) const {  // REQUIRES: mu_ held
    if (auto ok = Open(); !ok) return ok;
    return records_.Require(name);
  }
  // The state once the pending ones have passed; a stopped service marked for deletion goes.
  hx::Result<ServiceState> Settle(std::string_view name) {  // REQUIRES: mu_ held
    auto& run = Run(name);
    const ServiceState now = Current(run);
    if (now == ServiceState::kStopped) {
      if (auto marked = records_.MarkedForDelete(name); marked && *marked) {
        runs_.erase(FoldedName(name));
        if (auto ok = records_.Remove(name); !ok) return std::unexpected(ok.error());
      }
    }
    return now;
  }

  FakeRegistryStore own_store_;
  ServiceRecords records_;
  std::mutex mu_;
  bool unavailable_ = false;
  std::map<std::string, ServiceRun> runs_;
};

}  // namespace hx::os::testing
