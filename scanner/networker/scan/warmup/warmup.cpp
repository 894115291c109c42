/*
 * Streams a network's known entries out of MongoDB in parent order and writes them as numbered
 * batches per directory. MongoDb::Fetch decodes one document at a time and passes it to the
 * consumer in Warmup::Warm, which gathers children until the parent changes or a batch is full. A
 * directory's count is written after its batches, so one cut short has no count. Directories
 * listed without children get an empty record only once the whole read has succeeded.
 */
#include "scanner/networker/scan/warmup/warmup.h"

#include <chrono>
#include <set>
#include <vector>

#include "pkg/duration/duration.h"
#include "scanner/networker/scan/warmup/document.h"
#include "scanner/networker/store/records.h"

namespace hx::scanner::warmup {
namespace {

using hx::mongo::Document;

// An empty tenant and "default" share the unsuffixed database; "acme" reads nelvorstoragedb_acme.
std::string StorageDb(const std::string& tenant) {
  if (tenant.empty() || tenant == "default") return "nelvorstoragedb";
  return "nelvorstoragedb_" + tenant;
}

}  // namespace

MongoDb::MongoDb(hx::mongo::Client client, int itemsBatchSize, hx::log::Logger logger)
    : client_(std::move(client)), itemsBatchSize_(itemsBatchSize), logger_(std::move(logger)) {}

void MongoDb::Close(const hx::Context&) {
  // The client's pool is shared with the run, which closes it; nothing is held here.
  logger_.Info("Disconnecting from mongodb");
}

hx::Status MongoDb::Fetch(const hx::Context& ctx, const network::NetworkFolder& folder,
                          const Consumer& consume) {
  logger_.Info("Applying tenant to warmup source", {{"tenant", folder.tenant()}});
  auto items = client_.collection(StorageDb(folder.tenant()), "external_items");
  logger_.Debug("Fetching all collection items from network",
                {{"path", folder.path()}, {"collection", items.name()}});
  auto id = hx::mongo::ObjectId::FromHex(folder.network_id());
  if (!id) return hx::Fail(id.error());

  hx::mongo::FindOptions find;
  find.projection.Append("_id", int32_t{0})
      .Append("itemid", int32_t{1})
      .Append("fullpath", int32_t{1})
      .Append("parentpath", int32_t{1})
      .Append("isdir", int32_t{1})
      .Append("size", int32_t{1})
      .Append("modifiedat", int32_t{1});
  // Warm relies on one parent's documents being adjacent: a parent that came back later would
  // start again at batch 1, over its earlier batches.
  find.sort.Append("parentpath", int32_t{1});
  find.batch_size = itemsBatchSize_;
  // The consumer writes to the store between reads, and the server would otherwise close a cursor
  // left idle too long.
  find.no_cursor_timeout = true;
  auto cursor = items.Find(Document().Append("external.externalid", *id), find);
  if (!cursor) {
    return hx::Fail(hx::wrap(cursor.error(),
                             "failed to fetch items from network: " + folder.network_id()));
  }
  while (true) {
    if (ctx.Done()) return hx::Fail(ctx.Cause());  // the run is ending: its own cause
    auto next = cursor->Next();
    if (!next) {
      return hx::Fail(kWarmupIncomplete, "warm-up incomplete: " + next.error().message());
    }
    if (!*next) return {};
    auto decoded = DecodeDocument(**next);
    if (!decoded) {
      logger_.Error("Error while decoding item from mongodb warmup",
                    {{"error", decoded.error().message()}});
      return hx::Fail(kWarmupIncomplete,
                      "warm-up incomplete: undecodable item: " + decoded.error().message());
    }
    if (!consume(decoded->first, decoded->second)) return {};
  }
}

Warmup::Warmup(std::shared_ptr<Source> source, int bucketSize, hx::log::Logger logger)
    : source_(std::move(source)), bucketSize_(bucketSize), logger_(std::move(logger)) {}

hx::Status Warmup::Warm(const hx::Context& ctx, const network::NetworkFolder& folder,
                        scan::Root& root) {
  logger_.Info("Starting warmup process");
  const auto started = std::chrono::steady_clock::now();
  auto& records = root.records();
  // The stores' writes do not look at the run's context: what was read is written whole.
  const hx::Context write;

  std::set<std::string> parents{folder.path()};
  std::set<std::string> dirs;
  int64_t count = 0;
  std::string current;
  store::ItemKey currentKey;
  std::vector<event::Item> pending;
  uint32_t written = 0;

  // Writes `pending` as batch `n`, counted from 1. The pointers lead into `pending`, which must
  // stay unchanged until SaveBatch returns.
  auto save = [&](uint32_t n) -> hx::Status {
    if (n > store::kMaxBatches) {
      return hx::Fail(hx::kLimitReached, "saving batch num '" + std::to_string(n) +
                                             "': more than 65535 batches in " + current);
    }
    std::vector<const event::Item*> ptrs;
    ptrs.reserve(pending.size());
    for (const auto& it : pending) ptrs.push_back(&it);
    if (auto st = records.SaveBatch(write, ptrs, store::MakeBatchKey(currentKey, n)); !st) {
      return hx::Fail(hx::wrap(st.error(), "saving batch num '" + std::to_string(n) + "'"));
    }
    return {};
  };
  // Closes `current`. With 2500 children and a bucket of 1000, batches 1 and 2 are already
  // written, so this saves the last 500 as batch 3 and then the count 3; with exactly 1000,
  // nothing is pending and only the count 1 is written.
  auto finish = [&]() -> hx::Status {
    if (!pending.empty()) {
      if (auto st = save(written + 1); !st) return st;
      return records.SaveTotalBatchesForPath(write, currentKey, written + 1);
    }
    if (written > 0) return records.SaveTotalBatchesForPath(write, currentKey, written);
    return records.ProcessEmptyDir(write, current);
  };

  std::optional<hx::Error> stopped;
  auto fetched = source_->Fetch(ctx, folder, [&](const std::string& parent, event::Item& item) {
    ++count;
    if (current.empty()) {
      current = parent;
      currentKey = store::MakeItemKey(parent);
      parents.insert(parent);
    }
    if (parent != current) {
      parents.insert(current);
      parents.insert(parent);
      // Must run before `current`, `pending` and `written` are reset, as finish works on the
      // directory being left.
      if (auto st = finish(); !st) {
        stopped = st.error();
        return false;
      }
      current = parent;
      currentKey = store::MakeItemKey(parent);
      pending.clear();
      written = 0;
    }
    // The path is read before the item is moved away below. A directory already seen as a parent
    // needs no empty record.
    if (item.is_dir() && parents.count(item.fullpath()) == 0) dirs.insert(item.fullpath());
    pending.push_back(std::move(item));
    // Without a positive bucket size a directory is gathered whole in memory, and finish saves it
    // as one batch.
    if (bucketSize_ > 0 && pending.size() == static_cast<size_t>(bucketSize_)) {
      if (auto st = save(written + 1); !st) {
        stopped = st.error();
        return false;
      }
      ++written;
      pending.clear();
    }
    return true;
  });
  // Checked before `fetched`, because Fetch reports success when the consumer itself stopped the
  // read.
  if (stopped) return hx::Fail(*stopped);
  if (!fetched) {
    // Only the directories read whole stay: the one being read gets no count (so it reads as
    // absent), and directories that may still have had children get no empty record.
    logger_.Error("Warm up failed", {{"error", fetched.error().message()},
                                      {"total", count}});
    return fetched;
  }
  // Nothing was read, so `current` is empty and finish would make a record for an empty path.
  if (count == 0) {
    logger_.Info("Warm up complete",
                 {{"total", int64_t{0}},
                  {"elapsed", hx::FormatDuration(std::chrono::steady_clock::now() - started)}});
    return {};
  }
  // The last directory has no next parent to close it.
  if (auto st = finish(); !st) return st;
  for (const auto& dir : dirs) {
    // A directory can be listed before its children arrive and so still be in `dirs` after it
    // proved to be a parent; it has its batches and must not be recorded as empty.
    if (parents.count(dir) != 0) continue;
    if (auto st = records.ProcessEmptyDir(write, dir); !st) return st;
  }
  logger_.Info("Warm up complete",
               {{"total", count},
                {"elapsed", hx::FormatDuration(std::chrono::steady_clock::now() - started)}});
  return {};
}

}  // namespace hx::scanner::warmup
