#include "orchestrator/actor/engine.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

namespace hx::orchestrator::actor {

using Clock = std::chrono::steady_clock;

namespace {
struct Envelope {
  std::any message;
  Pid sender;
  std::shared_ptr<std::promise<std::any>> reply;  // set by Request()
  bool poison = false;
};
}  // namespace

// One actor: its mailbox, its current instance and its place in the tree.
// `mu` guards the mailbox, the state and the children list; `step_mu` makes the steps of one
// actor run one at a time (the handler itself runs under step_mu only).
struct Process {
  enum class State { kNew, kRunning, kRestartWait, kGone };

  Pid pid;
  Producer producer;
  SpawnOptions options;
  std::weak_ptr<Process> parent;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Envelope> mailbox;
  State state = State::kNew;
  Clock::time_point restart_at{};
  bool poisoned = false;
  int restarts = 0;
  std::vector<std::shared_ptr<Process>> children;

  std::mutex step_mu;
  std::unique_ptr<Actor> instance;  // guarded by step_mu

  std::promise<void> done;
  std::shared_future<void> done_future = done.get_future().share();
  std::thread thread;
};

struct Engine::Impl {
  EngineOptions options;
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<Process>> registry;  // live actors by address
  std::vector<std::shared_ptr<Process>> threads;              // processes with a thread to join

  Clock::time_point Now() const { return options.clock ? options.clock() : Clock::now(); }

  std::shared_ptr<Process> Lookup(const Pid& pid) const {
    std::lock_guard lock(mu);
    auto it = registry.find(pid.address);
    return it == registry.end() ? nullptr : it->second;
  }
};

void Context::Respond(std::any reply) {
  if (reply_ && *reply_) {
    (*reply_)->set_value(std::move(reply));
    reply_->reset();
    return;
  }
  if (!sender_.empty()) engine_->Send(sender_, std::move(reply), self_);
}

Pid Context::SpawnChild(Producer producer, const std::string& kind, const std::string& id,
                        SpawnOptions options) {
  return engine_->SpawnIn(engine_->impl_->Lookup(self_), std::move(producer), kind, id, options);
}

std::vector<Pid> Context::Children() const {
  std::vector<Pid> out;
  auto self = engine_->impl_->Lookup(self_);
  if (!self) return out;
  std::lock_guard lock(self->mu);
  for (const auto& c : self->children) {
    std::lock_guard child_lock(c->mu);
    if (c->state != Process::State::kGone) out.push_back(c->pid);
  }
  return out;
}

namespace {

// Runs the handler; an exception counts as a failure.
hx::Status Deliver(Actor& actor, Context& ctx) {
  try {
    return actor.Receive(ctx);
  } catch (const std::exception& e) {
    return hx::Fail(std::string("actor handler threw: ") + e.what());
  } catch (...) {
    return hx::Fail("actor handler threw");
  }
}

}  // namespace

Engine::Engine(EngineOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

Engine::~Engine() {
  std::vector<std::shared_ptr<Process>> top;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [address, p] : impl_->registry)
      if (!p->parent.lock()) top.push_back(p);
  }
  std::vector<std::shared_future<void>> waits;
  for (auto& p : top) waits.push_back(Poison(p->pid));
  if (impl_->options.manual) {
    for (auto& p : top) DeliverAll(p->pid);
  }
  for (auto& w : waits) w.wait();
  std::vector<std::shared_ptr<Process>> threads;
  {
    std::lock_guard lock(impl_->mu);
    threads.swap(impl_->threads);
  }
  for (auto& p : threads)
    if (p->thread.joinable()) p->thread.join();
}

Pid Engine::Spawn(Producer producer, const std::string& kind, const std::string& id,
                  SpawnOptions options) {
  return SpawnIn(nullptr, std::move(producer), kind, id, options);
}

Pid Engine::SpawnIn(const std::shared_ptr<Process>& parent, Producer producer,
                    const std::string& kind, const std::string& id, SpawnOptions options) {
  auto p = std::make_shared<Process>();
  p->pid.address = (parent ? parent->pid.address + "/" : std::string()) + kind + "/" + id;
  p->producer = std::move(producer);
  p->options = options;
  p->parent = parent;
  std::vector<std::shared_ptr<Process>> finished;
  {
    std::lock_guard lock(impl_->mu);
    if (auto it = impl_->registry.find(p->pid.address); it != impl_->registry.end()) {
      return it->second->pid;
    }
    impl_->registry[p->pid.address] = p;
    // Join the threads of actors that have ended since the last spawn.
    std::erase_if(impl_->threads, [&](const std::shared_ptr<Process>& q) {
      std::lock_guard qlock(q->mu);
      if (q->state != Process::State::kGone) return false;
      finished.push_back(q);
      return true;
    });
    if (!impl_->options.manual) impl_->threads.push_back(p);
  }
  for (auto& q : finished)
    if (q->thread.joinable()) q->thread.join();
  if (parent) {
    std::lock_guard lock(parent->mu);
    std::erase_if(parent->children, [](const std::shared_ptr<Process>& c) {
      std::lock_guard clock(c->mu);
      return c->state == Process::State::kGone;
    });
    parent->children.push_back(p);
  }
  if (!impl_->options.manual) {
    p->thread = std::thread([this, p] {
      for (;;) {
        Step s = DeliverOne(p->pid);
        if (s == Step::kGone) return;
        if (s == Step::kDelivered) continue;
        std::unique_lock lock(p->mu);
        if (s == Step::kIdle) {
          p->cv.wait(lock, [&] { return !p->mailbox.empty(); });
        } else {  // waiting for a rebuild: wake up early for a poison pill
          p->cv.wait_until(lock, p->restart_at, [&] { return p->poisoned; });
        }
      }
    });
  }
  return p->pid;
}

void Engine::Send(const Pid& to, std::any message, const Pid& from) {
  auto p = impl_->Lookup(to);
  if (!p) return;
  std::lock_guard lock(p->mu);
  if (p->state == Process::State::kGone) return;
  p->mailbox.push_back(Envelope{std::move(message), from, nullptr, false});
  p->cv.notify_all();
}

hx::Result<std::any> Engine::Request(const Pid& to, std::any message,
                                     std::chrono::nanoseconds timeout) {
  auto p = impl_->Lookup(to);
  if (!p) return hx::Fail(hx::kNotFound, "actor not found: " + to.address);
  auto reply = std::make_shared<std::promise<std::any>>();
  auto answer = reply->get_future();
  {
    std::lock_guard lock(p->mu);
    if (p->state == Process::State::kGone)
      return hx::Fail(hx::kNotFound, "actor not found: " + to.address);
    p->mailbox.push_back(Envelope{std::move(message), Pid{}, reply, false});
    p->cv.notify_all();
  }
  if (answer.wait_for(timeout) != std::future_status::ready)
    return hx::Fail(hx::kTimeout, "request to " + to.address + " timed out");
  return answer.get();
}

std::shared_future<void> Engine::Poison(const Pid& pid) {
  auto p = impl_->Lookup(pid);
  if (!p) {
    std::promise<void> gone;
    gone.set_value();
    return gone.get_future().share();
  }
  std::lock_guard lock(p->mu);
  if (!p->poisoned && p->state != Process::State::kGone) {
    p->poisoned = true;
    p->mailbox.push_back(Envelope{{}, Pid{}, nullptr, true});
    p->cv.notify_all();
  }
  return p->done_future;
}

std::optional<Pid> Engine::Find(const std::string& kind, const std::string& id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->registry.find(kind + "/" + id);
  if (it == impl_->registry.end()) return std::nullopt;
  return it->second->pid;
}

bool Engine::Alive(const Pid& pid) const { return impl_->Lookup(pid) != nullptr; }

int Engine::Restarts(const Pid& pid) const {
  auto p = impl_->Lookup(pid);
  if (!p) return 0;
  std::lock_guard lock(p->mu);
  return p->restarts;
}

int Engine::DeliverAll(const Pid& pid) {
  int n = 0;
  for (;;) {
    Step s = DeliverOne(pid);
    if (s != Step::kDelivered) return n;
    ++n;
  }
}

Step Engine::DeliverOne(const Pid& pid) {
  auto p = impl_->Lookup(pid);
  if (!p) return Step::kGone;
  std::lock_guard step(p->step_mu);

  // Ends the actor: children first, then Stopped to the instance (when it still has one).
  auto finish = [&]() {
    std::vector<std::shared_ptr<Process>> children;
    {
      std::lock_guard lock(p->mu);
      children = p->children;
    }
    std::vector<std::shared_future<void>> waits;
    for (auto& c : children) waits.push_back(Poison(c->pid));
    if (impl_->options.manual)
      for (auto& c : children) DeliverAll(c->pid);
    for (auto& w : waits) w.wait();
    if (p->instance) {
      std::any stopped = Stopped{};
      Context ctx(this, p->pid, Pid{}, &stopped);
      (void)Deliver(*p->instance, ctx);
      p->instance.reset();
    }
    std::deque<Envelope> dropped;
    {
      std::lock_guard lock(p->mu);
      p->state = Process::State::kGone;
      dropped.swap(p->mailbox);
      p->cv.notify_all();
    }
    {
      std::lock_guard lock(impl_->mu);
      auto it = impl_->registry.find(p->pid.address);
      if (it != impl_->registry.end() && it->second == p) impl_->registry.erase(it);
    }
    p->done.set_value();
    return Step::kGone;
  };

  // A failed handler: Stopped to the failed instance, then a rebuild after the delay.
  auto fail = [&]() {
    {
      std::any stopped = Stopped{};
      Context ctx(this, p->pid, Pid{}, &stopped);
      (void)Deliver(*p->instance, ctx);
      p->instance.reset();
    }
    std::lock_guard lock(p->mu);
    if (p->options.max_restarts > 0 && p->restarts >= p->options.max_restarts) {
      p->poisoned = true;
      p->mailbox.push_front(Envelope{{}, Pid{}, nullptr, true});
    } else {
      p->state = Process::State::kRestartWait;
      p->restart_at = impl_->Now() + p->options.restart_delay;
    }
    return Step::kDelivered;
  };

  auto start = [&](bool rebuild) {
    p->instance = p->producer();
    {
      std::lock_guard lock(p->mu);
      p->state = Process::State::kRunning;
      if (rebuild) ++p->restarts;
    }
    std::any started = Started{};
    Context ctx(this, p->pid, Pid{}, &started);
    if (!Deliver(*p->instance, ctx)) return fail();
    return Step::kDelivered;
  };

  Envelope env;
  {
    std::unique_lock lock(p->mu);
    switch (p->state) {
      case Process::State::kGone:
        return Step::kGone;
      case Process::State::kNew:
        lock.unlock();
        return start(false);
      case Process::State::kRestartWait:
        if (p->poisoned) {
          lock.unlock();
          return finish();
        }
        if (impl_->Now() < p->restart_at) return Step::kWaitingRestart;
        lock.unlock();
        return start(true);
      case Process::State::kRunning:
        break;
    }
    if (p->mailbox.empty()) return Step::kIdle;
    env = std::move(p->mailbox.front());
    p->mailbox.pop_front();
  }
  if (env.poison) return finish();

  Context ctx(this, p->pid, env.sender, &env.message);
  ctx.reply_ = &env.reply;
  if (!Deliver(*p->instance, ctx)) return fail();
  return Step::kDelivered;
}

}  // namespace hx::orchestrator::actor
