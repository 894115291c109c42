#include "orchestrator/actor/orchestrator/orchestrator.h"

#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "orchestrator/actor/messages.h"
#include "orchestrator/utils/uuid.h"

namespace hx::orchestrator::orchestrators {

using log::A;

std::uint16_t BoundedAmount(std::int64_t n) {
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(n, kMinProcessors, kMaxProcessors));
}

// Computed in a wider type: a large request must not wrap around to a small amount.
std::uint16_t RaisedAmount(std::uint16_t current, std::uint16_t delta) {
  return BoundedAmount(std::int64_t{current} + delta);
}

std::uint16_t LoweredAmount(std::uint16_t current, std::uint16_t delta) {
  return BoundedAmount(delta < current ? std::int64_t{current} - delta : 1);
}

namespace {

// Sent by a restart task to its orchestrator once the child it stopped is gone.
struct ChildStopped {
  actor::Pid pid;
};

class Orchestrator : public actor::Actor {
 public:
  Orchestrator(log::Logger logger, ChildOptions child)
      : logger_(std::move(logger)), child_(std::move(child)), amount_(child_.Amount) {}
  ~Orchestrator() override { JoinTasks(); }

  hx::Status Receive(actor::Context& ctx) override {
    if (ctx.As<actor::Started>()) {
      logger_.Info("Orchestrator actor started");
      children_.push_back(SpawnConsumer(ctx));
    } else if (auto* m = ctx.As<actor::SetProcessors>()) {
      SetAmount(ctx, BoundedAmount(m->Amount));
    } else if (auto* m = ctx.As<actor::SpawnChild>()) {
      SetAmount(ctx, RaisedAmount(amount_, m->Amount));
    } else if (auto* m = ctx.As<actor::KillChild>()) {
      SetAmount(ctx, LoweredAmount(amount_, m->Amount));
    } else if (ctx.As<actor::RestartChildren>()) {
      RestartChildren(ctx);
    } else if (auto* m = ctx.As<ChildStopped>()) {
      ReplaceChild(ctx, m->pid);
    } else if (ctx.As<actor::CountAlive>()) {
      logger_.Info("Received command to count number of children alive");
      const auto n = static_cast<std::int64_t>(children_.size());
      ctx.Respond(actor::CountAliveResponse{.Connections = n, .Amount = n * amount_});
    } else if (ctx.As<actor::Stopped>()) {
      logger_.Info("Orchestrator actor stopped");
      JoinTasks();
    }
    return {};
  }

 private:
  void SetAmount(actor::Context& ctx, std::uint16_t n) {
    logger_.Info("Scaling message processors", {A("from", amount_), A("to", n)});
    amount_ = n;
    for (const auto& child : children_)
      ctx.GetEngine().Send(child, actor::SetProcessors{n}, ctx.Self());
  }

  actor::Pid SpawnConsumer(actor::Context& ctx) {
    auto pid = ctx.SpawnChild(child_.NewFunc(logger_), child_.Type, NewUuid(),
                              {.restart_delay = child_.RestartDelay, .max_restarts = 0});
    ctx.GetEngine().Send(pid, actor::SetProcessors{amount_}, ctx.Self());
    return pid;
  }

  void RestartChildren(actor::Context& ctx) {
    logger_.Info("Restarting children", {A("count", children_.size())});
    for (const auto& child : children_) {
      if (!restarting_.insert(child.address).second) continue;  // already on its way out
      auto& engine = ctx.GetEngine();
      tasks_[child.address] = std::thread([&engine, self = ctx.Self(), child, logger = logger_] {
        logger.Info("Waiting for child to stop processing", {A("pid", child.address)});
        engine.Poison(child).wait();
        logger.Info("Child fully stopped", {A("pid", child.address)});
        engine.Send(self, ChildStopped{child}, self);
      });
    }
  }

  void ReplaceChild(actor::Context& ctx, const actor::Pid& pid) {
    if (restarting_.erase(pid.address) == 0) return;
    if (auto task = tasks_.find(pid.address); task != tasks_.end()) {
      task->second.join();  // its last step was sending this message
      tasks_.erase(task);
    }
    auto slot = std::find(children_.begin(), children_.end(), pid);
    if (slot == children_.end()) return;
    logger_.Info("Spawning replacement child", {A("pid", pid.address)});
    *slot = SpawnConsumer(ctx);
  }

  void JoinTasks() {
    for (auto& [address, task] : tasks_)
      if (task.joinable()) task.join();
    tasks_.clear();
  }

  log::Logger logger_;
  ChildOptions child_;
  std::uint16_t amount_;
  std::vector<actor::Pid> children_;
  std::set<std::string> restarting_;
  std::map<std::string, std::thread> tasks_;  // restart tasks by child address
};

}  // namespace

actor::Producer NewOrchestrator(log::Logger logger, ChildOptions options) {
  if (options.RestartDelay.count() == 0) options.RestartDelay = std::chrono::seconds(1);
  return [logger = std::move(logger), options = std::move(options)] {
    const std::string id = NewUuid();
    auto own = logger.With({A("orch-id", id), A("group-id", options.GroupId + ":" + options.Type)});
    return std::make_unique<Orchestrator>(std::move(own), options);
  };
}

}  // namespace hx::orchestrator::orchestrators
