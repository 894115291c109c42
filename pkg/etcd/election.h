// pkg/etcd/election.h: leader election on etcd keys, leases and revisions.
//
// Every candidate writes the key "<prefix>/<lease id in lower-case hex>" under its own lease; the
// candidate whose key has the lowest creation revision leads. Campaign() waits until every
// candidate key created before its own is gone; a candidate whose lease ends drops out by
// itself, since its key goes with the lease.
//
// An Election is one candidate. Its methods may be called from several threads; Campaign() is
// meant to run once at a time.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "pkg/errors/error.h"
#include "pkg/etcd/client.h"

namespace hx::etcd {

// Leader() found no candidate.
inline const std::error_code kNoLeader = hx::Sentinel("election: no leader");
// Proclaim() or Resign() by a candidate that does not lead (or no longer holds its key).
inline const std::error_code kNotLeader = hx::Sentinel("election: not leader");

class Election {
 public:
  Election(std::shared_ptr<Client> client, std::string prefix);

  // Enters the election with `value` under `lease` and blocks until this candidate leads.
  // A candidate key left from an earlier campaign with the same lease is taken over (its value
  // updated). Errors: kCanceled when `stop` was requested (the candidate key is then deleted),
  // or the client's error.
  hx::Status Campaign(int64_t lease, std::string_view value, std::stop_token stop = {});
  // Replaces the leader's value without a new election. kNotLeader when not leading.
  hx::Status Proclaim(std::string_view value, std::stop_token stop = {});
  // Leaves the election: deletes the own key if it is still this campaign's. Success when there
  // is nothing to resign.
  hx::Status Resign(std::stop_token stop = {});
  // The current leader's key and value. kNoLeader when there is no candidate.
  hx::Result<KeyValue> Leader(std::stop_token stop = {});
  // Calls `on_leader` with the leader's key-value now and at every change of leader or of its
  // value, until `stop` is requested (then kCanceled) or the watch fails.
  hx::Status Observe(const std::function<void(const KeyValue&)>& on_leader, std::stop_token stop);

  // The own candidate key and its creation revision (empty and 0 when not campaigning).
  std::string Key() const;
  int64_t Revision() const;

 private:
  hx::Status WaitForPredecessors(int64_t revision, std::stop_token stop);
  // The candidate with the lowest creation revision (none when the list is empty).
  hx::Result<GetResult> FirstCandidate(std::stop_token stop);

  std::shared_ptr<Client> client_;
  std::string prefix_;     // with a trailing "/"
  mutable std::mutex mu_;  // guards key_, revision_, lease_
  std::string key_;
  int64_t revision_ = 0;
  int64_t lease_ = 0;
};

}  // namespace hx::etcd
