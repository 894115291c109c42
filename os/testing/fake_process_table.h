// os/testing/fake_process_table.h: a process table in memory, for tests.
//
// The test lists the processes that "run" (Add), and the fake answers Snapshot() with them in
// ascending order of id, ends them on Kill() and counts the kills. Scripted failures: the next
// snapshots fail, a pid that refuses its kill (kPermissionDenied, as another user's process),
// and a process that lives on after its kill, as a process that a kill loop must search for
// again. No real process is touched.
//
// Thread-safety: any thread; one mutex guards the table and the script.
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "os/process_table.h"

namespace hx::os::testing {

class FakeProcessTable final : public ProcessTable {
 public:
  // --- the script ---
  // A process with this id and image name runs (replacing one of the same id).
  void Add(int pid, std::string image_name) {
    std::lock_guard lock(mu_);
    processes_[pid] = std::move(image_name);
  }
  // The process ends by itself.
  void Remove(int pid) {
    std::lock_guard lock(mu_);
    processes_.erase(pid);
  }
  // The next snapshots, one per error, fail with these errors, in order.
  void FailNextSnapshot(hx::Error error) {
    std::lock_guard lock(mu_);
    snapshot_failures_.push_back(std::move(error));
  }
  // Kills of this id fail with kPermissionDenied while it runs.
  void RefuseKill(int pid) {
    std::lock_guard lock(mu_);
    refused_.insert(pid);
  }
  // The next `times` kills of this id succeed but leave it running.
  void SurviveKill(int pid, int times = 1) {
    std::lock_guard lock(mu_);
    survivals_[pid] += times;
  }

  // --- what happened ---
  // Every id that Kill() was called with, in order (refused and unknown ones included).
  std::vector<int> Kills() const {
    std::lock_guard lock(mu_);
    return kills_;
  }
  bool Running(int pid) const {
    std::lock_guard lock(mu_);
    return processes_.contains(pid);
  }

  // --- ProcessTable ---
  hx::Result<std::vector<ProcessEntry>> Snapshot() override {
    std::lock_guard lock(mu_);
    if (!snapshot_failures_.empty()) {
      hx::Error error = std::move(snapshot_failures_.front());
      snapshot_failures_.pop_front();
      return std::unexpected(std::move(error));
    }
    std::vector<ProcessEntry> out;
    for (const auto& [pid, image] : processes_) out.push_back({pid, image});
    return out;
  }

  hx::Status Kill(int pid) override {
    std::lock_guard lock(mu_);
    kills_.push_back(pid);
    const std::string what = "kill " + std::to_string(pid);
    if (pid < 1) return hx::Fail(hx::kInvalidArgument, what + ": no process id");
    if (!processes_.contains(pid)) return hx::Fail(hx::kNotFound, what + ": No such process");
    if (refused_.contains(pid))
      return hx::Fail(hx::kPermissionDenied, what + ": Operation not permitted");
    if (auto it = survivals_.find(pid); it != survivals_.end() && it->second > 0) {
      --it->second;
      return {};
    }
    processes_.erase(pid);
    return {};
  }

 private:
  mutable std::mutex mu_;
  std::map<int, std::string> processes_;
  std::deque<hx::Error> snapshot_failures_;
  std::set<int> refused_;
  std::map<int, int> survivals_;
  std::vector<int> kills_;
};

}  // namespace hx::os::testing
