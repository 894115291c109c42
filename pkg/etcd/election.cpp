// pkg/etcd/election.cpp
#include "pkg/etcd/election.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "pkg/context/context.h"

namespace hx::etcd {

namespace {
// The cast makes a negative id print as its 64-bit pattern, at most 16 digits, so the buffer
// cannot overflow.
std::string Hex(int64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}
}  // namespace

Election::Election(std::shared_ptr<Client> client, std::string prefix)
    : client_(std::move(client)), prefix_(std::move(prefix)) {
  // The closing slash keeps elections apart: without it, a search by the prefix "/e" would also
  // match keys of "/election".
  if (prefix_.empty() || prefix_.back() != '/') prefix_ += '/';
}

std::string Election::Key() const {
  std::lock_guard lock(mu_);
  return key_;
}

int64_t Election::Revision() const {
  std::lock_guard lock(mu_);
  return revision_;
}

// Puts a key named after the lease under the prefix unless it is there already, then waits until
// no older key is left. The key is bound to the lease, so a candidate that dies drops out when its
// lease ends.
hx::Status Election::Campaign(int64_t lease, std::string_view value, std::stop_token stop) {
  const std::string key = prefix_ + Hex(lease);
  auto txn =
      client_->Txn({Compare::CreateRevision(key, Cmp::kEqual, 0)},
                   {Op::Put(key, std::string(value), {.lease = lease})}, {Op::Get(key)}, stop);
  if (!txn) return hx::Fail(hx::wrap(txn.error(), "election campaign"));
  int64_t revision = txn->revision;
  if (!txn->succeeded) {
    const auto& got = txn->results.at(0).get;
    // Keeping the old create revision keeps the candidate's place in line. If the key was created
    // at revision 12 and its value is changed at 20, it still waits only for keys created up to
    // 11.
    if (!got.kvs.empty()) revision = got.kvs.front().create_revision;
    if (got.kvs.empty() || got.kvs.front().value != value) {
      // Our own key from before: take it over with the new value.
      auto put = client_->Put(key, value, {.lease = lease}, stop);
      if (!put) return hx::Fail(hx::wrap(put.error(), "election campaign"));
      if (got.kvs.empty()) revision = put->revision;
    }
  }
  {
    // Stored before the wait and not after it, because Resign finds the key to delete through
    // these fields when the wait fails.
    std::lock_guard lock(mu_);
    key_ = key;
    revision_ = revision;
    lease_ = lease;
  }
  auto waited = WaitForPredecessors(revision, stop);
  if (!waited) {
    // Leave no candidate key behind on a failed or abandoned campaign.
    (void)Resign();
    return hx::Fail(hx::wrap(waited.error(), "election campaign"));
  }
  return {};
}

hx::Status Election::WaitForPredecessors(int64_t revision, std::stop_token stop) {
  // While etcd is away (a restart, say) the candidacy stands on its lease, which its keep-alive
  // holds through the outage: the wait asks again once etcd answers, at growing pauses.
  constexpr std::chrono::milliseconds kFirstPause(100), kLongestPause(2000);
  auto pause = kFirstPause;
  // Says whether to try again: it sleeps and returns true for kUnavailable, and returns false for
  // other errors or a sleep that SleepFor reports as cut short. The pauses run 100, 200, 400, 800,
  // 1600 and then 2000 ms, and start over after a successful read.
  auto away = [&](const hx::Error& e) {
    if (!hx::is(e, kUnavailable) || !hx::SleepFor(stop, pause)) return false;
    pause = std::min(pause * 2, kLongestPause);
    return true;
  };
  while (true) {
    if (stop.stop_requested()) return hx::Fail(kCanceled, "canceled");
    // Picks the youngest key older than ours, so each candidate watches just the one ahead of it
    // and a resignation does not wake them all.
    GetOptions newest_before{.prefix = true,
                             .limit = 1,
                             .sort_order = SortOrder::kDescend,
                             .sort_target = SortTarget::kCreateRevision,
                             .max_create_revision = revision - 1};
    auto got = client_->Get(prefix_, newest_before, stop);
    if (!got) {
      if (away(got.error())) continue;
      return hx::Fail(got.error());
    }
    pause = kFirstPause;
    if (got->kvs.empty()) return {};
    const std::string& other = got->kvs.front().key;
    // Watching from the revision after the read leaves no gap: a deletion between the two calls is
    // still delivered.
    auto watch =
        client_->WatchKeys(other, {.start_revision = got->revision + 1, .no_put = true}, stop);
    if (!watch) {
      if (away(watch.error())) continue;
      return hx::Fail(watch.error());
    }
    while (true) {
      auto resp = (*watch)->Next(stop);
      if (!resp) {
        if (away(resp.error())) break;  // look again once etcd is back
        return hx::Fail(resp.error());
      }
      // Leaves the inner loop only. The key ahead may have belonged to a waiting candidate and not
      // the leader, so the outer loop looks for another older key before success is returned.
      if (!resp->events.empty()) break;  // the predecessor's key is gone
    }
  }
}

hx::Status Election::Proclaim(std::string_view value, std::stop_token stop) {
  std::string key;
  int64_t revision, lease;
  {
    std::lock_guard lock(mu_);
    key = key_, revision = revision_, lease = lease_;
  }
  if (key.empty()) return hx::Fail(kNotLeader, "election proclaim: not leader");
  // Comparing the create revision, not just the key's existence, makes sure that the key is still
  // the one from our campaign and was not deleted and created again since.
  auto txn = client_->Txn({Compare::CreateRevision(key, Cmp::kEqual, revision)},
                          {Op::Put(key, std::string(value), {.lease = lease})}, {}, stop);
  if (!txn) return hx::Fail(hx::wrap(txn.error(), "election proclaim"));
  if (!txn->succeeded) {
    std::lock_guard lock(mu_);
    key_.clear();
    revision_ = 0;
    return hx::Fail(kNotLeader, "election proclaim: not leader");
  }
  return {};
}

hx::Status Election::Resign(std::stop_token stop) {
  std::string key;
  int64_t revision;
  {
    std::lock_guard lock(mu_);
    key = key_, revision = revision_;
  }
  // Resigning without a candidacy succeeds, so a repeated call does no harm.
  if (key.empty()) return {};
  auto txn = client_->Txn({Compare::CreateRevision(key, Cmp::kEqual, revision)}, {Op::Delete(key)},
                          {}, stop);
  if (!txn) return hx::Fail(hx::wrap(txn.error(), "election resign"));
  std::lock_guard lock(mu_);
  // The lock is not held during the transaction, so a new Campaign may have stored another key
  // meanwhile; that one must not be cleared. A compare that failed is also a success here, since
  // our key was already gone.
  if (key_ == key && revision_ == revision) {
    key_.clear();
    revision_ = 0;
  }
  return {};
}

// The oldest key under the prefix is the leader's, the same order by which WaitForPredecessors
// lets candidates through.
hx::Result<GetResult> Election::FirstCandidate(std::stop_token stop) {
  return client_->Get(prefix_,
                      {.prefix = true,
                       .limit = 1,
                       .sort_order = SortOrder::kAscend,
                       .sort_target = SortTarget::kCreateRevision},
                      stop);
}

hx::Result<KeyValue> Election::Leader(std::stop_token stop) {
  auto got = FirstCandidate(stop);
  if (!got) return hx::Fail(hx::wrap(got.error(), "election leader"));
  if (got->kvs.empty()) return hx::Fail(kNoLeader, "election: no leader");
  return got->kvs.front();
}

// Blocks and returns only with an error, a requested stop included. on_leader runs on the calling
// thread, so a slow callback delays the next report.
hx::Status Election::Observe(const std::function<void(const KeyValue&)>& on_leader,
                             std::stop_token stop) {
  std::optional<KeyValue> last;
  while (true) {
    auto got = FirstCandidate(stop);
    if (!got) return hx::Fail(hx::wrap(got.error(), "election observe"));
    // Taken from the read's own revision, so that changes made while on_leader runs are still seen
    // by the watch.
    int64_t from = got->revision + 1;
    // The whole pair is compared, so a new value from the same leader is reported, while reading
    // an unchanged pair again is not.
    if (!got->kvs.empty() && (!last || *last != got->kvs.front())) {
      last = got->kvs.front();
      on_leader(*last);
    }
    // Watch the whole prefix: a new first candidate, the leader's new value or its deletion.
    auto watch = client_->WatchKeys(prefix_, {.prefix = true, .start_revision = from}, stop);
    if (!watch) return hx::Fail(hx::wrap(watch.error(), "election observe"));
    bool changed = false;
    while (!changed) {
      auto resp = (*watch)->Next(stop);
      if (!resp) return hx::Fail(hx::wrap(resp.error(), "election observe"));
      for (const auto& ev : resp->events) {
        if (!last || ev.kv.key == last->key) changed = true;
      }
    }
  }
}

}  // namespace hx::etcd
