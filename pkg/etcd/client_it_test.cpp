// pkg/etcd/client_it_test.cpp: the client, the election and the queue against a real etcd.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "pkg/etcd/client.h"
#include "pkg/etcd/election.h"
#include "pkg/etcd/queue.h"
#include "pkg/etcd/testing/private_server.h"
#include "pkg/testenv/certs.h"
#include "pkg/testenv/testenv.h"

namespace hx::etcd {
namespace {

// Stops a blocking call after a generous time so that a fault hangs no test run; never used to
// measure anything.
class Guard {
 public:
  // The thread sleeps on a condition variable whose predicate stays false, so the wait ends in
  // just two ways: the limit passes, or the jthread destructor requests stop on `own`. Passing
  // `own` to wait_for is what lets a test that finishes early leave at once instead of sitting out
  // the 30 seconds. Either way source_ is stopped afterwards, so tokens still held elsewhere read
  // as stopped once the Guard is gone.
  explicit Guard(std::chrono::seconds limit = std::chrono::seconds(30))
      : thread_([this, limit](std::stop_token own) {
          std::mutex mu;
          std::unique_lock lock(mu);
          std::condition_variable_any cv;
          cv.wait_for(lock, own, limit, [] { return false; });
          source_.request_stop();
        }) {}
  // The token comes from source_, not from the jthread's own stop state, which only serves to end
  // the timer early.
  std::stop_token token() const { return source_.get_token(); }

 private:
  // Must stay declared before thread_: the thread uses source_ as soon as it starts, and members
  // are destroyed in reverse order, so the jthread is joined before source_ goes away.
  std::stop_source source_;
  std::jthread thread_;
};

// Fixture for tests that share one running etcd. Each test works under its own unique key prefix,
// so tests and parallel runs do not see each other's keys, and assertions may count keys under
// prefix_ but not on the whole server.
class EtcdTest : public ::testing::Test {
 protected:
  // Returns void because gtest's ASSERT macros leave the function with a plain return. A failure
  // here ends Connect alone, so the caller has to check HasFatalFailure itself, as CONNECT does.
  void Connect(const std::string& addr) {
    auto c = Client::New({.endpoints = {addr}});
    ASSERT_TRUE(c) << c.error().message();
    client_ = *c;
    prefix_ = "/hx-test/" + hx::testenv::UniqueName("etcd") + "/";
  }
  void TearDown() override {
    // client_ is still null when the test was skipped or the connection failed. The result is
    // dropped because a cleanup error says nothing about what the test checked.
    if (client_) (void)client_->Delete(prefix_, {.prefix = true});
  }
  std::shared_ptr<Client> client_;
  std::string prefix_;
};

// Has to be a macro: the tests use `addr` after it to build further clients, and its return must
// leave the test body itself, which a helper function could not do.
#define CONNECT()                          \
  HX_REQUIRE_SERVER(addr, "HX_TEST_ETCD"); \
  Connect(addr);                           \
  if (HasFatalFailure()) return

TEST_F(EtcdTest, PutGetDeleteAndTransactions) {
  CONNECT();
  auto a = client_->Put(prefix_ + "a", "1");
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(client_->Put(prefix_ + "b", "2"));
  // With prev_kv the put also returns the pair it replaced, here "1".
  auto overwrite = client_->Put(prefix_ + "a", "one", {.prev_kv = true});
  ASSERT_TRUE(overwrite);
  ASSERT_TRUE(overwrite->prev_kv);
  EXPECT_EQ(overwrite->prev_kv->value, "1");

  auto one = client_->Get(prefix_ + "a");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->kvs.size(), 1u);
  EXPECT_EQ(one->kvs[0].value, "one");
  // Two puts to the same key give version 2, while create_revision stays at the first put's
  // revision. The election code relies on this: rewriting a value does not change a key's age.
  EXPECT_EQ(one->kvs[0].version, 2);
  EXPECT_EQ(one->kvs[0].create_revision, a->revision);

  // A read at an older revision returns the value as it was then, so "1" although the key now
  // holds "one".
  auto old = client_->Get(prefix_ + "a", {.revision = a->revision});
  ASSERT_TRUE(old);
  EXPECT_EQ(old->kvs.at(0).value, "1");

  // Keys come back in key order, which is why index 1 is "b".
  auto all = client_->Get(prefix_, {.prefix = true});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->kvs.size(), 2u);
  EXPECT_EQ(all->kvs[1].key, prefix_ + "b");

  // Two keys match and the limit is 1, so `more` is set. keys_only leaves the value empty even
  // though the key has one.
  auto limited = client_->Get(prefix_, {.prefix = true, .limit = 1, .keys_only = true});
  ASSERT_TRUE(limited);
  ASSERT_EQ(limited->kvs.size(), 1u);
  EXPECT_TRUE(limited->more);
  EXPECT_EQ(limited->kvs[0].value, "");

  auto counted = client_->Get(prefix_, {.prefix = true, .count_only = true});
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->count, 2);
  EXPECT_TRUE(counted->kvs.empty());

  // Reading an absent key is a success with no pairs, not an error, so callers must check kvs
  // before using it.
  auto missing = client_->Get(prefix_ + "zz");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->kvs.empty());

  // create-if-absent: the first takes the then branch, the second the else branch
  const std::string claim = prefix_ + "claim";
  // A create revision of 0 means that the key does not exist. In round 0 the compare holds and
  // "mine-0" is written. In round 1 the key exists, so "mine-1" is never put and the else branch
  // reads back "mine-0".
  for (int round = 0; round < 2; ++round) {
    auto txn = client_->Txn({Compare::CreateRevision(claim, Cmp::kEqual, 0)},
                            {Op::Put(claim, "mine-" + std::to_string(round))}, {Op::Get(claim)});
    ASSERT_TRUE(txn) << txn.error().message();
    EXPECT_EQ(txn->succeeded, round == 0);
    if (round == 1) {
      ASSERT_EQ(txn->results.size(), 1u);
      EXPECT_EQ(txn->results[0].kind, Op::Kind::kGet);
      EXPECT_EQ(txn->results[0].get.kvs.at(0).value, "mine-0");
    }
  }
  // Given without an else branch: the delete runs only while the value is still "mine-0".
  auto value_cmp = client_->Txn({Compare::Value(claim, Cmp::kEqual, "mine-0")},
                                {Op::Delete(claim, {.prev_kv = true})});
  ASSERT_TRUE(value_cmp);
  EXPECT_TRUE(value_cmp->succeeded);
  EXPECT_EQ(value_cmp->results.at(0).del.deleted, 1);

  // The claim key went in the transaction above, so "a" and "b" are the two left to delete.
  auto del = client_->Delete(prefix_, {.prefix = true, .prev_kv = true});
  ASSERT_TRUE(del);
  EXPECT_EQ(del->deleted, 2);
  EXPECT_EQ(del->prev_kvs.size(), 2u);
}

TEST_F(EtcdTest, LeaseExpiresAndItsKeyGoes) {
  CONNECT();
  Guard guard;
  // The shortest whole-second TTL, and nothing renews it, so the test waits for a real expiry.
  auto lease = client_->Grant(1);
  ASSERT_TRUE(lease) << lease.error().message();
  const std::string key = prefix_ + "leased";
  auto put = client_->Put(key, "v", {.lease = lease->id});
  ASSERT_TRUE(put);
  // The second argument asks for the keys attached to the lease as well as its remaining time.
  auto ttl = client_->TimeToLive(lease->id, true);
  ASSERT_TRUE(ttl);
  EXPECT_EQ(ttl->keys, std::vector<std::string>{key});
  // Starting right after the put's revision means that an expiry which happens before the watch is
  // open is still delivered. no_put leaves deletions as the only events, so the first response
  // must be the expiry.
  auto watch = client_->WatchKeys(key, {.start_revision = put->revision + 1, .no_put = true});
  ASSERT_TRUE(watch);
  auto resp = (*watch)->Next(guard.token());
  ASSERT_TRUE(resp) << resp.error().message();
  ASSERT_EQ(resp->events.size(), 1u);
  EXPECT_EQ(resp->events[0].type, Event::Type::kDelete);
  // Asking about an expired lease succeeds and reports a TTL of -1, whereas revoking it is an
  // error with kNotFound.
  auto gone = client_->TimeToLive(lease->id);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->ttl, -1);
  EXPECT_TRUE(hx::is(client_->Revoke(lease->id).error(), kNotFound));
}

TEST_F(EtcdTest, KeepAliveRenewsUntilRevoked) {
  CONNECT();
  Guard guard;
  auto lease = client_->Grant(2);
  ASSERT_TRUE(lease);
  // The callbacks capture these by reference and run while the test thread reads them, hence the
  // atomics, and their declaration ahead of `ka`, so that they are destroyed after it.
  std::atomic<int> renewals{0};
  std::atomic<int> lost{0};
  std::mutex mu;
  std::condition_variable_any cv;
  auto ka = client_->KeepAliveLease(lease->id, {.on_renew =
                                                    [&](int64_t ttl) {
                                                      EXPECT_GT(ttl, 0);
                                                      ++renewals;
                                                      cv.notify_all();
                                                    },
                                                .on_lost = [&](const hx::Error&) { ++lost; }});
  ASSERT_TRUE(ka);
  {
    std::unique_lock lock(mu);
    // This wait also returns when the guard stops it, with the condition still false, so the count
    // is asserted again afterwards.
    cv.wait(lock, guard.token(), [&] { return renewals.load() >= 3; });
  }
  ASSERT_GE(renewals.load(), 3);  // lived past its 2 s TTL
  auto left = client_->TimeToLive(lease->id);
  ASSERT_TRUE(left);
  EXPECT_GT(left->ttl, 0);
  // Revoking the lease on the server takes it from under the running keep-alive. Wait must then
  // end with kLeaseLost rather than a transport error, and on_lost must fire exactly once.
  ASSERT_TRUE(client_->Revoke(lease->id));
  auto end = (*ka)->Wait(guard.token());
  ASSERT_FALSE(end);
  EXPECT_TRUE(hx::is(end.error(), kLeaseLost)) << end.error().message();
  EXPECT_FALSE((*ka)->Alive());
  EXPECT_EQ(lost.load(), 1);
}

TEST_F(EtcdTest, WatchResumesFromARevisionWithPreviousValues) {
  CONNECT();
  Guard guard;
  // These three writes form the history that the watch replays: r1 creates the key, r2 overwrites
  // it, r3 deletes it.
  auto r1 = client_->Put(prefix_ + "k", "1");
  auto r2 = client_->Put(prefix_ + "k", "2");
  auto r3 = client_->Delete(prefix_ + "k");
  ASSERT_TRUE(r1 && r2 && r3);

  // start_revision is inclusive, so the replay begins with the overwrite at r2 and leaves out the
  // creation at r1.
  auto watch = client_->WatchKeys(
      prefix_, {.prefix = true, .start_revision = r2->revision, .prev_kv = true});
  ASSERT_TRUE(watch) << watch.error().message();
  std::vector<Event> events;
  // The two events may arrive in one response or in two, so they are gathered until both are
  // there.
  while (events.size() < 2) {
    auto resp = (*watch)->Next(guard.token());
    ASSERT_TRUE(resp) << resp.error().message();
    events.insert(events.end(), resp->events.begin(), resp->events.end());
  }
  EXPECT_EQ(events[0].type, Event::Type::kPut);
  EXPECT_EQ(events[0].kv.value, "2");
  // The key already existed from r1, so the put at r2 is a change and not a creation.
  EXPECT_FALSE(events[0].IsCreate());
  ASSERT_TRUE(events[0].prev_kv);
  EXPECT_EQ(events[0].prev_kv->value, "1");
  EXPECT_EQ(events[1].type, Event::Type::kDelete);
  ASSERT_TRUE(events[1].prev_kv);
  // A deletion carries no new value; prev_kv is the way to learn what was deleted.
  EXPECT_EQ(events[1].prev_kv->value, "2");

  // filters: only deletions, from now on
  auto deletes = client_->WatchKeys(prefix_, {.prefix = true, .no_put = true});
  // No start revision is given, so the earlier deletion of "k" is not replayed. The put of "x"
  // below is filtered out, which makes the deletion of "x" the first and only event.
  ASSERT_TRUE(deletes);
  ASSERT_TRUE(client_->Put(prefix_ + "x", "1"));
  ASSERT_TRUE(client_->Delete(prefix_ + "x"));
  auto resp = (*deletes)->Next(guard.token());
  ASSERT_TRUE(resp);
  ASSERT_EQ(resp->events.size(), 1u);
  EXPECT_EQ(resp->events[0].type, Event::Type::kDelete);
  EXPECT_EQ(resp->events[0].kv.key, prefix_ + "x");
}

TEST_F(EtcdTest, StopEndsABlockedWatch) {
  CONNECT();
  auto watch = client_->WatchKeys(prefix_ + "quiet");
  ASSERT_TRUE(watch);
  // The key is never written, so Next has nothing to return and the stop request is the only thing
  // that can end it.
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  auto resp = (*watch)->Next(stop.get_token());
  ASSERT_FALSE(resp);
  EXPECT_TRUE(hx::is(resp.error(), kCanceled)) << resp.error().message();
  // A canceled watch is finished for good: the next call reports kClosed instead of blocking, even
  // without a stop token. To go on watching, open a new one.
  auto after = (*watch)->Next();
  ASSERT_FALSE(after);
  EXPECT_TRUE(hx::is(after.error(), kClosed));
}

TEST_F(EtcdTest, MovesOnToTheNextEndpoint) {
  CONNECT();
  // Nothing is expected to listen on port 1, so the client has to pass over the first endpoint to
  // reach the real server.
  auto client = Client::New({.endpoints = {"127.0.0.1:1", addr}});
  ASSERT_TRUE(client);
  // A watch is made the client's very first call, so that opening a stream, and not just a plain
  // request, has to find the working endpoint.
  auto first = (*client)->WatchKeys(prefix_ + "failover");
  ASSERT_TRUE(first) << first.error().message();
  for (int i = 0; i < 3; ++i) {
    auto put = (*client)->Put(prefix_ + "failover", std::to_string(i));
    ASSERT_TRUE(put) << put.error().message();
  }
  auto watch = (*client)->WatchKeys(prefix_ + "failover", {.start_revision = 1});
  ASSERT_TRUE(watch) << watch.error().message();
}

TEST_F(EtcdTest, ElectionHandsOverBetweenTwoClients) {
  CONNECT();
  Guard guard;
  // A second client, so that the two candidates share no connection and meet only through the keys
  // in etcd.
  auto other = Client::New({.endpoints = {addr}});
  ASSERT_TRUE(other);
  const std::string name = prefix_ + "election/leader";
  auto l1 = client_->Grant(10);
  auto l2 = (*other)->Grant(10);
  ASSERT_TRUE(l1 && l2);
  Election first(client_, name), second(*other, name);
  ASSERT_TRUE(first.Campaign(l1->id, "node-1", guard.token()));
  // The candidate key is the election prefix, a slash that Election adds because `name` has none,
  // and the lease id in lower-case hex. For a lease id of 255 it would end in "/ff".
  EXPECT_EQ(
      first.Key(), name + "/" + [&] {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(l1->id));
        return std::string(buf);
      }());

  std::vector<std::string> seen;
  std::mutex seen_mu;
  std::condition_variable_any seen_cv;
  // Observe is given this source's token and not the jthread's own, so the test must request the
  // stop explicitly before it joins the observer.
  std::stop_source observe_stop;
  std::jthread observer([&] {
    // An Election that never campaigns can still observe, since Observe needs nothing but the
    // client and the prefix.
    Election watcher(client_, name);
    (void)watcher.Observe(
        [&](const KeyValue& kv) {
          std::lock_guard lock(seen_mu);
          seen.push_back(kv.value);
          seen_cv.notify_all();
        },
        observe_stop.get_token());
  });

  // The observer reports the current leader first; wait for it so the proclamation below is
  // seen as a change and not as the first value.
  {
    std::unique_lock lock(seen_mu);
    seen_cv.wait(lock, guard.token(), [&] { return !seen.empty(); });
  }

  std::atomic<bool> second_leads{false};
  // Campaign blocks until the first candidate gives up, so it needs a thread of its own while the
  // test goes on acting as the leader.
  std::jthread campaign([&] {
    auto st = second.Campaign(l2->id, "node-2", guard.token());
    EXPECT_TRUE(st) << st.error().message();
    second_leads = st.has_value();
  });
  // The second candidate is in the queue but does not lead.
  auto leader = first.Leader();
  ASSERT_TRUE(leader);
  EXPECT_EQ(leader->value, "node-1");
  // Proclaim rewrites the leader's value under the same key. The create revision stays, so
  // leadership does not move, yet the observer must report the new value.
  ASSERT_TRUE(first.Proclaim("node-1b"));
  {
    std::unique_lock lock(seen_mu);
    seen_cv.wait(lock, guard.token(),
                 [&] { return std::find(seen.begin(), seen.end(), "node-1b") != seen.end(); });
  }
  EXPECT_FALSE(second_leads.load());
  // Resigning deletes the first key, which is the event the second campaign is waiting for, so the
  // join below can finish.
  ASSERT_TRUE(first.Resign());
  campaign.join();
  ASSERT_TRUE(second_leads.load());
  auto now = second.Leader();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->value, "node-2");
  // Resign cleared the stored key, so Proclaim answers kNotLeader without asking the server.
  EXPECT_TRUE(hx::is(first.Proclaim("again").error(), kNotLeader));
  {
    std::unique_lock lock(seen_mu);
    // Checks the last value seen, because the observer runs on its own thread and may be behind
    // the handover. The first value must still be "node-1", the leader when it started.
    seen_cv.wait(lock, guard.token(), [&] { return !seen.empty() && seen.back() == "node-2"; });
    EXPECT_EQ(seen.front(), "node-1");
  }
  // Observe loops until something fails, so without this request the join would wait forever.
  observe_stop.request_stop();
  observer.join();
  ASSERT_TRUE(second.Resign());
  // Both candidate keys are deleted by now, and an election with no candidates is reported as
  // kNoLeader.
  EXPECT_TRUE(hx::is(second.Leader().error(), kNoLeader));
  (void)client_->Revoke(l1->id);
  (void)(*other)->Revoke(l2->id);
}

TEST_F(EtcdTest, CampaignCanceledLeavesNoCandidate) {
  CONNECT();
  const std::string name = prefix_ + "election/leader";
  auto l1 = client_->Grant(10);
  auto l2 = client_->Grant(10);
  ASSERT_TRUE(l1 && l2);
  Election first(client_, name), second(client_, name);
  ASSERT_TRUE(first.Campaign(l1->id, "a"));
  std::stop_source stop;
  // The delay gives the second campaign time to write its key and start waiting behind the first
  // before it is canceled.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  auto st = second.Campaign(l2->id, "b", stop.get_token());
  ASSERT_FALSE(st);
  EXPECT_TRUE(hx::is(st.error(), kCanceled)) << st.error().message();
  // Only the first candidate may remain. The second lease is still alive here, so its key is gone
  // because Campaign removed it, not because it expired.
  auto candidates = client_->Get(name + "/", {.prefix = true, .count_only = true});
  ASSERT_TRUE(candidates);
  EXPECT_EQ(candidates->count, 1);
  (void)client_->Revoke(l1->id);
  (void)client_->Revoke(l2->id);
}

TEST_F(EtcdTest, QueueDeliversEachNewEntryOnceAndDropsOldOnes) {
  CONNECT();
  Guard guard;
  const std::string queue = prefix_ + "commands/";
  ASSERT_TRUE(Enqueue(*client_, queue, "old"));
  // Opened with clear set, the reader drops what is already queued, so "old" is never delivered
  // and the count below is 0.
  auto reader = QueueReader::Open(client_, queue, /*clear=*/true, guard.token());
  ASSERT_TRUE(reader) << reader.error().message();
  auto left = client_->Get(queue, {.prefix = true, .count_only = true});
  ASSERT_TRUE(left);
  EXPECT_EQ(left->count, 0);

  std::vector<std::string> keys;
  for (const char* v : {"stop", "spawn", "reindex"}) {
    auto key = Enqueue(*client_, queue, v);
    ASSERT_TRUE(key);
    keys.push_back(*key);
  }
  // a rewrite of an entry is not a new entry
  ASSERT_TRUE(client_->Put(keys[1], "spawn-again"));

  std::vector<QueueEntry> got;
  // Next may hand over entries in batches, so the loop collects until all three have come. The
  // order must be that of the Enqueue calls.
  while (got.size() < 3) {
    auto entries = (*reader)->Next(guard.token());
    ASSERT_TRUE(entries) << entries.error().message();
    got.insert(got.end(), entries->begin(), entries->end());
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].value, "stop");
  EXPECT_EQ(got[1].value, "spawn");
  EXPECT_EQ(got[2].value, "reindex");
  // `taken` and `removed` are separate results: an entry can be delivered to this reader while its
  // key stays in the queue, as the second one shows.
  EXPECT_TRUE(got[0].taken && got[0].removed);
  EXPECT_TRUE(got[1].taken);
  EXPECT_FALSE(got[1].removed);  // rewritten before it was taken: left in place
  EXPECT_TRUE(got[2].removed);
  auto rest = client_->Get(queue, {.prefix = true});
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->kvs.size(), 1u);
  EXPECT_EQ(rest->kvs[0].value, "spawn-again");
}

// Entries created up to a revision are old and dropped; one created after it, even before the
// reader opens, is delivered.
TEST_F(EtcdTest, QueueAfterARevisionDropsOlderEntriesOnly) {
  CONNECT();
  Guard guard;
  const std::string queue = prefix_ + "after/";
  ASSERT_TRUE(Enqueue(*client_, queue, "old"));
  // A write outside the queue prefix, used just for its revision, which falls between those of
  // "old" and "new".
  auto mark = client_->Put(prefix_ + "mark", "x");
  ASSERT_TRUE(mark);
  ASSERT_TRUE(Enqueue(*client_, queue, "new"));
  auto reader = QueueReader::OpenAfter(client_, queue, mark->revision, guard.token());
  ASSERT_TRUE(reader) << reader.error().message();
  // The reader starts one past the mark, the first revision at which an entry counts as new.
  EXPECT_EQ((*reader)->StartRevision(), mark->revision + 1);
  auto entries = (*reader)->Next(guard.token());
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].value, "new");
  EXPECT_TRUE((*entries)[0].removed);
  // Nothing is left: "old" was dropped for being older than the mark, and "new" was removed when
  // it was delivered.
  auto rest = client_->Get(queue, {.prefix = true, .count_only = true});
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->count, 0);
}

// ---------------------------------------------------------------------------------------------
// Against a private server: compaction, authentication and TLS change the whole server.

class PrivateEtcdTest : public ::testing::Test {
 protected:
  // Without the etcd program these tests are skipped on a developer's machine but fail in CI,
  // where a skip could go unnoticed.
  void SetUp() override {
    if (!testing::PrivateServer::Available()) {
      if (hx::testenv::InCi()) FAIL() << "the etcd program is missing";
      GTEST_SKIP() << "the etcd program is missing";
    }
  }
  // The server answers (a refusal of an anonymous read counts as an answer).
  static bool Answers(const std::string& ep) {
    auto c = Client::New({.endpoints = {ep}, .request_timeout = std::chrono::seconds(1)});
    if (!c) return false;
    auto got = (*c)->Get("probe");
    return got || !(hx::is(got.error(), kUnavailable) || hx::is(got.error(), kTimeout));
  }
  // An empty string stands for a failed start, which is why each caller asserts that the endpoint
  // is not empty.
  std::string StartPlain() { return server_.Start({}, Answers); }
  testing::PrivateServer server_;
};

TEST_F(PrivateEtcdTest, WatchFromACompactedRevisionReportsTheCompaction) {
  std::string ep = StartPlain();
  ASSERT_FALSE(ep.empty());
  auto client = Client::New({.endpoints = {ep}});
  ASSERT_TRUE(client);
  auto first = (*client)->Put("k", "1");
  ASSERT_TRUE(first);
  ASSERT_TRUE((*client)->Put("k", "2"));
  auto last = (*client)->Put("k", "3");
  ASSERT_TRUE(last);
  // Compacting at the last put's revision drops the history before it, so the first put's revision
  // can no longer be read or watched.
  ASSERT_TRUE((*client)->Compact(last->revision));

  auto watch = (*client)->WatchKeys("k", {.start_revision = first->revision});
  // The compaction may surface when the watch is opened or on its first Next; both are accepted,
  // and the error must be the same.
  hx::Error err = watch ? (*watch)->Next().error() : watch.error();
  EXPECT_TRUE(hx::is(err, kCompacted)) << err.message();
  // The message has to name the compact revision, since that tells a caller where it could start
  // again.
  EXPECT_NE(err.message().find("compact revision " + std::to_string(last->revision)),
            std::string::npos)
      << err.message();
  if (watch) {
    EXPECT_EQ((*watch)->CompactRevision(), last->revision);
  }

  // A plain read at a compacted revision reports the same error code as the watch.
  auto old = (*client)->Get("k", {.revision = first->revision});
  ASSERT_FALSE(old);
  EXPECT_TRUE(hx::is(old.error(), kCompacted)) << old.error().message();
}

TEST_F(PrivateEtcdTest, WatchResumesAfterTheServerRestarts) {
  std::string ep = StartPlain();
  ASSERT_FALSE(ep.empty());
  auto client = Client::New({.endpoints = {ep}});
  ASSERT_TRUE(client);
  auto first = (*client)->Put("k", "1");
  ASSERT_TRUE(first);
  auto watch = (*client)->WatchKeys("k", {.start_revision = first->revision});
  ASSERT_TRUE(watch);
  // Takes the first event before the restart, so the watch has a position to resume from. Resuming
  // at the original start revision would deliver "1" again.
  auto one = (*watch)->Next();
  ASSERT_TRUE(one);
  ASSERT_EQ(one->events.size(), 1u);

  ASSERT_FALSE(server_.Restart(Answers).empty());
  // Written after the restart through the same client, which must have reconnected, while the
  // watch has not been asked for anything since.
  ASSERT_TRUE((*client)->Put("k", "2"));
  Guard guard;
  auto two = (*watch)->Next(guard.token());
  ASSERT_TRUE(two) << two.error().message();
  ASSERT_EQ(two->events.size(), 1u);
  EXPECT_EQ(two->events[0].kv.value, "2");  // nothing lost, nothing repeated
}

// A watch waiting for its next answer while the server stops and starts again goes on: the
// broken stream, and a stream the stopping server ends at once, are opened again. Each round
// restarts the server under a waiting Next.
TEST_F(PrivateEtcdTest, AWatchWaitingThroughRestartsGoesOn) {
  std::string ep = StartPlain();
  ASSERT_FALSE(ep.empty());
  auto client = Client::New({.endpoints = {ep}});
  ASSERT_TRUE(client);
  auto watch = (*client)->WatchKeys("w", {});
  ASSERT_TRUE(watch);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Guard guard;
    // A placeholder until the waiter writes it. The test thread reads `got` only after the join,
    // so it needs no lock.
    hx::Result<WatchResponse> got = hx::Fail(kClosed, "not yet");
    // Next runs on another thread so that the restart can hit it while it waits. The put that
    // follows gives it an event to return.
    std::thread waiter([&] { got = (*watch)->Next(guard.token()); });
    ASSERT_FALSE(server_.Restart(Answers).empty());
    ASSERT_TRUE((*client)->Put("w", std::to_string(round)));
    waiter.join();
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->events.size(), 1u);
    EXPECT_EQ(got->events[0].kv.value, std::to_string(round));
  }
}

// Leases kept alive and a campaign waiting behind a leader go on through restarts of the server
// whose time is well within the leases' TTL: after each restart the keep-alives renew again
// (a channel between its reconnection attempts must not fail every renewal until the TTL has
// passed), the leases and the candidate keys stay, and the campaign still waits for the leader.
TEST_F(PrivateEtcdTest, KeepAlivesAndACampaignGoOnThroughRestarts) {
  std::string ep = StartPlain();
  ASSERT_FALSE(ep.empty());
  auto client = Client::New({.endpoints = {ep}});
  ASSERT_TRUE(client);
  // Ten seconds leaves room for a restart plus the reconnection, so a lease lost in this test
  // means the renewals did not resume.
  auto first = (*client)->Grant(10);
  auto second = (*client)->Grant(10);
  ASSERT_TRUE(first && second);
  // Counts the first lease's renewals only; the second keep-alive is judged by Alive.
  std::atomic<int> renewed{0};
  KeepAliveCallbacks counted{.on_renew = [&](int64_t) { ++renewed; }};
  auto kaFirst = (*client)->KeepAliveLease(first->id, counted);
  auto kaSecond = (*client)->KeepAliveLease(second->id);
  ASSERT_TRUE(kaFirst && kaSecond);
  Election leader(*client, "/e"), follower(*client, "/e");
  ASSERT_TRUE(leader.Campaign(first->id, "a"));
  // Twice the usual limit, because one campaign spans all six rounds and each round may wait up to
  // 8 s for a renewal, 48 s in total, besides the restarts.
  Guard guard(std::chrono::seconds(60));
  hx::Status campaign = hx::Fail(kClosed, "running");
  std::atomic<bool> ended{false};
  std::thread waiting([&] {
    campaign = follower.Campaign(second->id, "b", guard.token());
    ended = true;
  });
  // Polls for up to 10 s (200 times 50 ms). Restarting earlier could hit the follower's first
  // transaction instead of its wait.
  for (int i = 0; i < 200; ++i) {  // the follower's candidacy is in place
    auto c = (*client)->Get("/e/", {.prefix = true, .count_only = true});
    if (c && c->count == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    ASSERT_FALSE(server_.Restart(Answers).empty());
    // Read after the restart has finished, so that renewals made before it do not count as
    // recovery.
    const int before = renewed.load();
    for (int i = 0; i < 160 && renewed.load() == before && (*kaFirst)->Alive(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // at most 8 s, within the TTL
    }
    EXPECT_GT(renewed.load(), before) << "no renewal since the restart";
    auto candidates = (*client)->Get("/e/", {.prefix = true, .count_only = true});
    ASSERT_TRUE(candidates) << candidates.error().message();
    // Two keys mean that neither the leader nor the follower lost its place during the outage.
    EXPECT_EQ(candidates->count, 2);
    EXPECT_TRUE((*kaFirst)->Alive());
    EXPECT_TRUE((*kaSecond)->Alive());
    EXPECT_FALSE(ended.load()) << campaign.error().message();
  }
  ASSERT_TRUE(leader.Resign());  // the follower's turn
  waiting.join();
  EXPECT_TRUE(campaign) << campaign.error().message();
}

TEST_F(PrivateEtcdTest, AuthenticatesAndLogsInAgain) {
  std::string ep = StartPlain();
  ASSERT_FALSE(ep.empty());
  std::string ctl = "etcdctl --endpoints=" + ep + " ";
  // The root user has to exist before authentication is enabled, because etcd refuses to enable it
  // otherwise.
  ASSERT_EQ(std::system((ctl + "user add root:rootpw >/dev/null 2>&1").c_str()), 0);
  ASSERT_EQ(std::system((ctl + "auth enable >/dev/null 2>&1").c_str()), 0);

  auto anonymous = Client::New({.endpoints = {ep}});
  ASSERT_TRUE(anonymous);
  auto refused = (*anonymous)->Put("k", "v");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(hx::is(refused.error(), kPermissionDenied) ||
              hx::is(refused.error(), kInvalidArgument))
      << refused.error().message();

  // New accepts a wrong password, and the refusal comes with the first request. The error text
  // must not repeat the password.
  auto wrong = Client::New({.endpoints = {ep}, .username = "root", .password = "nope-pw"});
  ASSERT_TRUE(wrong);
  auto denied = (*wrong)->Get("k");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message().find("nope-pw"), std::string::npos);

  auto client = Client::New({.endpoints = {ep}, .username = "root", .password = "rootpw"});
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Put("k", "v"));
  auto watch = (*client)->WatchKeys("k", {.start_revision = 1});
  ASSERT_TRUE(watch) << watch.error().message();
  auto lease = (*client)->Grant(5);
  ASSERT_TRUE(lease);

  // The server forgets every token when it restarts: the client logs in again by itself.
  ASSERT_FALSE(server_.Restart(Answers).empty());
  // The first request after the restart, still on the client that logged in before it. The value
  // must also have survived.
  auto again = (*client)->Get("k");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->kvs.at(0).value, "v");
}

TEST_F(PrivateEtcdTest, TlsWithOnlyACaFileVerifiesAndEncrypts) {
  testenv::TestFolder dir("etcd-tls");
  auto certs = testenv::TestCerts::Make(dir.path());
  ASSERT_TRUE(certs) << certs.error();
  // Answers connects in plaintext and cannot reach a TLS server, so this start uses a probe of its
  // own that trusts the test CA and requires a successful read.
  std::string ep = server_.Start(
      {.cert_file = certs->server.cert, .key_file = certs->server.key}, [&](const std::string& e) {
        auto c = Client::New({.endpoints = {e},
                              .tls = TlsOptions{.ca_file = certs->ca.cert},
                              .request_timeout = std::chrono::seconds(1)});
        return c && (*c)->Get("probe");
      });
  ASSERT_FALSE(ep.empty());

  // Only a CA file: TLS, and the server's certificate checked against it.
  auto good = Client::New({.endpoints = {ep}, .tls = TlsOptions{.ca_file = certs->ca.cert}});
  ASSERT_TRUE(good);
  ASSERT_TRUE((*good)->Put("k", "v"));
  // An https endpoint alone turns TLS on (system roots: the test CA is not among them).
  auto system_roots =
      Client::New({.endpoints = {"https://" + ep}, .request_timeout = std::chrono::seconds(2)});
  // New succeeds in each of the refused cases from here on, since the connection is not tried
  // until a request is made. The failure is therefore expected from Get.
  ASSERT_TRUE(system_roots);
  EXPECT_FALSE((*system_roots)->Get("k"));
  // A CA that did not sign the server's certificate is refused.
  auto other = Client::New({.endpoints = {ep},
                            .tls = TlsOptions{.ca_file = certs->other_ca.cert},
                            .request_timeout = std::chrono::seconds(2)});
  ASSERT_TRUE(other);
  EXPECT_FALSE((*other)->Get("k"));
  // Plaintext towards a TLS server does not work either.
  auto plain = Client::New({.endpoints = {ep}, .request_timeout = std::chrono::seconds(2)});
  ASSERT_TRUE(plain);
  EXPECT_FALSE((*plain)->Get("k"));
  // Skipping the verification was asked for explicitly.
  auto skip = Client::New({.endpoints = {ep}, .tls = TlsOptions{.insecure_skip_verify = true}});
  ASSERT_TRUE(skip);
  EXPECT_TRUE((*skip)->Get("k"));
  // Stopped while `dir`, which holds the certificate and key files the server was started with, is
  // still in scope.
  server_.Stop();
}

}  // namespace
}  // namespace hx::etcd
