// orchestrator/actor/engine.h: a small actor runtime with supervision.
//
// An actor is an object with one handler, Receive(Context&). The engine gives every actor a
// mailbox and runs its handler for one message at a time: first Started, then the messages in
// the order they were sent, last Stopped. An actor lives at an address: "kind/id" for a
// top-level actor, "<parent address>/kind/id" for a child; Find(kind, id) looks top-level actors
// up by that address.
//
// Actors are made by a producer. When a handler fails (returns an error or throws) the failed
// instance receives Stopped, and after the restart delay given at spawn the engine makes a new
// instance from the same producer, which receives Started and then the messages still waiting
// in the mailbox. A restart limit (0 = none) ends the actor for good once that many rebuilds
// have been made.
//
// Poison(pid) stops an actor gracefully: the messages sent before it are handled first, then
// its children are poisoned and waited for, then the actor receives Stopped. The returned
// signal fires once the actor is gone. Request() sends a message and waits, with a time-out,
// for the handler's Respond().
//
// Threads: by default every actor runs its handler on a thread of its own. With
// EngineOptions::manual no thread is started: a test calls DeliverOne() to run one step of an
// actor on its own thread, and restart delays are measured on the engine's clock, which the
// test moves itself. Every public method may be called from any thread.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/error.h"

namespace hx::orchestrator::actor {

// Lifecycle messages delivered by the engine.
struct Started {};
struct Stopped {};

class Engine;
struct Process;

// The address of an actor. An empty Pid is "nobody" (a message without a sender).
struct Pid {
  std::string address;
  bool empty() const { return address.empty(); }
  bool operator==(const Pid&) const = default;
};

class Context;

class Actor {
 public:
  virtual ~Actor() = default;
  // Handles one message. An error (or an exception) is a failure of this instance: it gets
  // Stopped and the engine rebuilds the actor from its producer after the restart delay.
  virtual hx::Status Receive(Context& ctx) = 0;
};

using Producer = std::function<std::unique_ptr<Actor>()>;

struct SpawnOptions {
  std::chrono::nanoseconds restart_delay{0};
  int max_restarts = 0;  // 0: rebuild without limit
};

// What a handler sees of the message in hand and of the engine.
class Context {
 public:
  const std::any& Message() const { return *message_; }
  template <class T>
  const T* As() const {
    return std::any_cast<T>(message_);
  }
  const Pid& Sender() const { return sender_; }
  const Pid& Self() const { return self_; }
  Engine& GetEngine() const { return *engine_; }
  // Answers the sender: a waiting Request() gets the value, an actor sender gets it as a message.
  void Respond(std::any reply);
  // Spawns a child of this actor.
  Pid SpawnChild(Producer producer, const std::string& kind, const std::string& id,
                 SpawnOptions options = {});
  // The addresses of this actor's children that are alive.
  std::vector<Pid> Children() const;

 private:
  friend class Engine;
  Context(Engine* engine, Pid self, Pid sender, const std::any* message)
      : engine_(engine), self_(std::move(self)), sender_(std::move(sender)), message_(message) {}
  Engine* engine_;
  Pid self_;
  Pid sender_;
  const std::any* message_;
  std::shared_ptr<std::promise<std::any>>* reply_ = nullptr;
};

struct EngineOptions {
  bool manual = false;  // no threads: tests step the actors with DeliverOne()
  std::function<std::chrono::steady_clock::time_point()> clock;  // default: steady_clock
};

// What a step of an actor did (manual mode).
enum class Step { kDelivered, kIdle, kWaitingRestart, kGone };

class Engine {
 public:
  explicit Engine(EngineOptions options = {});
  ~Engine();  // poisons every actor left and waits for them
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Pid Spawn(Producer producer, const std::string& kind, const std::string& id,
            SpawnOptions options = {});
  // Queues `message` for the actor; a message to an address that is gone is dropped.
  void Send(const Pid& to, std::any message, const Pid& from = {});
  // Sends `message` and waits for the handler's Respond(); kTimeout after `timeout`, kNotFound
  // for an address that is gone.
  hx::Result<std::any> Request(const Pid& to, std::any message, std::chrono::nanoseconds timeout);
  // Stops the actor gracefully; the future becomes ready once it is gone (at once when it is
  // already gone).
  std::shared_future<void> Poison(const Pid& pid);
  std::optional<Pid> Find(const std::string& kind, const std::string& id) const;
  bool Alive(const Pid& pid) const;

  // Manual mode: runs one step of the actor on the calling thread (start or rebuild, or one
  // message, or the stop).
  Step DeliverOne(const Pid& pid);
  // Manual mode: steps the actor until it has nothing to do; gives the number of messages.
  int DeliverAll(const Pid& pid);
  // Number of rebuilds the actor has had.
  int Restarts(const Pid& pid) const;

 private:
  friend class Context;
  struct Impl;
  Pid SpawnIn(const std::shared_ptr<Process>& parent, Producer producer, const std::string& kind,
              const std::string& id, SpawnOptions options);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hx::orchestrator::actor
