// pkg/etcd/queue.cpp
#include "pkg/etcd/queue.h"

#include <chrono>

namespace hx::etcd {

hx::Result<std::string> Enqueue(Client& client, std::string_view prefix, std::string_view value,
                                std::stop_token stop) {
  while (true) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    std::string key =
        std::string(prefix) +
        std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    // Version 0 matches a key that does not exist, so the put cannot overwrite another writer's
    // entry. Of two writers that read the same nanosecond, one succeeds and the other loops to
    // read the clock again.
    auto txn = client.Txn({Compare::Version(key, Cmp::kEqual, 0)},
                          {Op::Put(key, std::string(value))}, {}, stop);
    // Only a lost comparison is retried; a failed call goes straight back to the caller.
    if (!txn) return hx::Fail(txn.error());
    if (txn->succeeded) return key;
  }
}

hx::Result<bool> TakeIfUnchanged(Client& client, const std::string& key, int64_t mod_revision,
                                 std::stop_token stop) {
  // The comparison and the deletion are one atomic step. If two consumers both saw revision 7, the
  // first deletes the key and the second gets false, not an error.
  auto txn = client.Txn({Compare::ModRevision(key, Cmp::kEqual, mod_revision)}, {Op::Delete(key)},
                        {}, stop);
  if (!txn) return hx::Fail(txn.error());
  return txn->succeeded;
}

hx::Result<std::unique_ptr<QueueReader>> QueueReader::Open(std::shared_ptr<Client> client,
                                                           std::string prefix, bool clear,
                                                           std::stop_token stop) {
  // 0 asks for a watch from now on, and StartRevision() then returns 0.
  int64_t start = 0;
  if (clear) {
    auto del = client->Delete(prefix, {.prefix = true}, stop);
    if (!del) return hx::Fail(del.error());
    // If the deletion is revision 41, the watch starts at 42: a write made before the watch opens
    // is replayed, and the deletions themselves stay out.
    start = del->revision + 1;
  }
  auto watch = client->WatchKeys(prefix, {.prefix = true, .start_revision = start}, stop);
  if (!watch) return hx::Fail(watch.error());
  return std::unique_ptr<QueueReader>(new QueueReader(std::move(client), std::move(*watch), start));
}

hx::Result<std::unique_ptr<QueueReader>> QueueReader::OpenAfter(std::shared_ptr<Client> client,
                                                                std::string prefix,
                                                                int64_t revision,
                                                                std::stop_token stop) {
  auto old = client->Get(prefix, {.prefix = true, .keys_only = true, .max_create_revision = revision},
                         stop);
  if (!old) return hx::Fail(old.error());
  for (const auto& kv : old->kvs) {
    // A false result is no failure: the key was changed or removed after the listing.
    auto took = TakeIfUnchanged(*client, kv.key, kv.mod_revision, stop);
    if (!took) return hx::Fail(took.error());
  }
  const int64_t start = revision + 1;
  auto watch = client->WatchKeys(prefix, {.prefix = true, .start_revision = start}, stop);
  if (!watch) return hx::Fail(watch.error());
  return std::unique_ptr<QueueReader>(new QueueReader(std::move(client), std::move(*watch), start));
}

hx::Result<std::vector<QueueEntry>> QueueReader::Next(std::stop_token stop) {
  while (true) {
    auto resp = watch_->Next(stop);
    if (!resp) return hx::Fail(resp.error());
    std::vector<QueueEntry> out;
    for (const auto& ev : resp->events) {
      // The watch also reports deletions, including those this reader makes by taking entries.
      if (!ev.IsCreate()) continue;
      QueueEntry entry{.key = ev.kv.key, .value = ev.kv.value, .mod_revision = ev.kv.mod_revision};
      // A failure is kept in its entry instead of returned, because returning here would lose the
      // entries of this batch that are already deleted from the store.
      auto took = TakeIfUnchanged(*client_, ev.kv.key, ev.kv.mod_revision);
      if (took) {
        entry.removed = *took;
      } else {
        entry.taken = hx::Fail(took.error());
      }
      out.push_back(std::move(entry));
    }
    // A batch without creations is skipped, so a successful result holds at least one entry.
    if (!out.empty()) return out;
  }
}

}  // namespace hx::etcd
