// pkg/etcd/queue.h: work queues on etcd keys.
//
// A queue is a key prefix. Each entry is the key "<prefix><Unix time of the write in
// nanoseconds, decimal>", created only if absent (a time already taken is retried with a new
// one), without lease, holding the entry's value. A consumer takes an entry by deleting its key
// if the key is unchanged since the consumer saw it, so each entry is taken once.
//
// Enqueue may be called from any thread. A QueueReader has one consumer.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/etcd/client.h"

namespace hx::etcd {

// Adds `value` to the queue `prefix`; returns the entry's key.
hx::Result<std::string> Enqueue(Client& client, std::string_view prefix, std::string_view value,
                                std::stop_token stop = {});

// Deletes `key` if its modification revision is still `mod_revision`; true when it was deleted
// by this call.
hx::Result<bool> TakeIfUnchanged(Client& client, const std::string& key, int64_t mod_revision,
                                 std::stop_token stop = {});

struct QueueEntry {
  std::string key{};
  std::string value{};
  int64_t mod_revision = 0;
  // Outcome of taking the entry: an error when the taking transaction failed; otherwise
  // `removed` tells whether this consumer deleted the key (false: it was rewritten or already
  // gone).
  hx::Status taken{};
  bool removed = false;
};

class QueueReader {
 public:
  // Starts consuming `prefix`. With `clear`, every entry left from before is deleted first and
  // the watch starts right after that deletion's revision, so an entry written after the
  // clearing is delivered, never lost. Without `clear`, the watch starts now.
  static hx::Result<std::unique_ptr<QueueReader>> Open(std::shared_ptr<Client> client,
                                                       std::string prefix, bool clear,
                                                       std::stop_token stop = {});
  // Starts consuming `prefix` after `revision`: every entry created up to `revision` is deleted
  // (if still unchanged) and the watch starts at the next revision, so each entry created after
  // `revision`, also one written while this call runs, is delivered and none is dropped.
  // Errors: those of the reading, the deletions and WatchKeys (kCompacted when `revision` is
  // older than the store's compaction).
  static hx::Result<std::unique_ptr<QueueReader>> OpenAfter(std::shared_ptr<Client> client,
                                                            std::string prefix, int64_t revision,
                                                            std::stop_token stop = {});

  // The next new entries (keys created, not rewritten), in order, each already taken (the
  // taking transaction runs without cancellation). Errors: those of Watch::Next (kCanceled on
  // `stop`, kClosed when the watch ended).
  hx::Result<std::vector<QueueEntry>> Next(std::stop_token stop = {});
  // The revision the watch started from.
  int64_t StartRevision() const { return start_revision_; }
  void Close() { watch_->Close(); }

 private:
  QueueReader(std::shared_ptr<Client> client, std::unique_ptr<Watch> watch, int64_t start)
      : client_(std::move(client)), watch_(std::move(watch)), start_revision_(start) {}

  std::shared_ptr<Client> client_;
  std::unique_ptr<Watch> watch_;
  int64_t start_revision_ = 0;
};

}  // namespace hx::etcd
