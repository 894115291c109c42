// scanner/networker/scan/warmup/warmup.h: fills a new item store from what the web application
// already knows of the network (its external_items in MongoDB), so that a restarted networker
// replays those directories instead of reporting every entry again.
//
// The documents come sorted by parent path; each parent's children are stored as that
// directory's batches and count. A read that fails midway leaves the store holding only the
// directories that were read whole, and fails with kWarmupIncomplete: the scan then reads the
// rest from the share.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/log/log.h"
#include "pkg/mongo/client.h"
#include "proto/pb/event.pb.h"
#include "proto/pb/network.pb.h"
#include "scanner/networker/components.h"
#include "scanner/networker/scan/root.h"

namespace hx::scanner::warmup {

// The read stopped before the end of the network's documents (a cursor failure, a document that
// does not decode, or the end of the run).
using networker::kWarmupIncomplete;

// One known entry and the full path of the directory that holds it. The consumer returns false
// to stop early.
using Consumer = std::function<bool(const std::string& parent, event::Item& item)>;

class Source {
 public:
  virtual ~Source() = default;
  virtual void Close(const hx::Context& ctx) = 0;
  // Hands every known entry of the folder's network to `consume`, sorted by parent path. Fails
  // before the first entry when the query cannot run; with kWarmupIncomplete when the read ended
  // early for any other reason than the consumer's wish.
  virtual hx::Status Fetch(const hx::Context& ctx, const network::NetworkFolder& folder,
                           const Consumer& consume) = 0;
};

// The external_items collection of the tenant's storage database.
class MongoDb final : public Source {
 public:
  MongoDb(hx::mongo::Client client, int itemsBatchSize, hx::log::Logger logger);
  void Close(const hx::Context& ctx) override;
  hx::Status Fetch(const hx::Context& ctx, const network::NetworkFolder& folder,
                   const Consumer& consume) override;

 private:
  hx::mongo::Client client_;
  int itemsBatchSize_;
  hx::log::Logger logger_;
};

class Warmup final : public networker::Warmup {
 public:
  Warmup(std::shared_ptr<Source> source, int bucketSize, hx::log::Logger logger);
  hx::Status Warm(const hx::Context& ctx, const network::NetworkFolder& folder,
                  scan::Root& root) override;

 private:
  std::shared_ptr<Source> source_;
  int bucketSize_;
  hx::log::Logger logger_;
};

}  // namespace hx::scanner::warmup
