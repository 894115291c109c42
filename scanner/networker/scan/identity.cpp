// Item identity, hidden names, the known-item index and the item changes of a Root.
#include "pkg/winpath/winpath.h"
#include "scanner/networker/scan/root.h"

namespace hx::scanner::scan {
namespace {

constexpr int kIdAttempts = 10;

// True when `p` lies strictly below the folder root `root` (both cleaned, Windows form).
bool IsBelow(std::string_view root, std::string_view p) {
  if (p.size() <= root.size() || p.substr(0, root.size()) != root) return false;
  return root.back() == '\\' || p[root.size()] == '\\';
}

}  // namespace

std::string FormatItemId(hx::os::FileIndex index) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(18);
  auto put = [&id](std::uint8_t b) {
    id += kHex[b >> 4];
    id += kHex[b & 0xF];
  };
  for (int i = 0; i < 4; ++i) put(static_cast<std::uint8_t>(index.low >> (8 * i)));
  put(0x2E);
  for (int i = 0; i < 4; ++i) put(static_cast<std::uint8_t>(index.high >> (8 * i)));
  return id;
}

hx::Result<std::string> Root::FetchItemId(const hx::Context& ctx, const std::string& path,
                                          const hx::os::FileInfo* info) {
  if (info != nullptr && info->identity) return FormatItemId(*info->identity);
  if (path.find('\0') != std::string::npos) {
    return hx::Fail(hx::kInvalidArgument, "path holds a NUL character");
  }
  const std::string native = hx::winpath::ToNative(path);
  hx::Error last(hx::kUnknown);
  for (int attempt = 1; attempt <= kIdAttempts; ++attempt) {
    auto index = identity_->Of(native);
    if (index) return FormatItemId(*index);
    last = index.error();
    const int remaining = kIdAttempts - attempt;
    logger_.Debug("attempt failed, error while creating file for fetch ID",
                  {{"remaining attempts", remaining}, {"path", path}, {"error", last}});
    // An entry that is gone stays gone: waiting for it only holds up its directory.
    if (remaining == 0 || hx::is(last, hx::kNotFound)) break;
    if (auto s = sleepCtx(ctx, idRetryDelay_); !s) return std::unexpected(s.error());
  }
  return std::unexpected(
      hx::join(last, "error while creating file for fetch ID. Final result is failure"));
}

bool Root::nameHidden(std::string_view name) const {
  if (name.starts_with("._cloud")) return true;
  return !includeHiddenFiles_ && (name.starts_with('.') || name.starts_with('~'));
}

bool Root::ancestorHidden(std::string_view path) const {
  for (std::string_view part : hx::winpath::Split(path)) {
    if (!part.empty() && nameHidden(part)) return true;
  }
  return false;
}

bool Root::SkipHiddenFile(std::string_view name, std::string_view path) const {
  return nameHidden(name) || ancestorHidden(path);
}

void Root::addToLookupDb(const std::string& key) {
  if (!lookupDb_) return;
  if (auto s = lookupDb_->Set(hx::Context::Background(), key, std::string_view()); !s) {
    logger_.Error("Error while setting lookup db key", {{"key", key}, {"error", s.error()}});
  }
}

bool Root::checkLookupDb(const std::string& key) {
  if (!lookupDb_) return true;
  // Only a key the store holds confirms a filter hit: a failed read leaves the key unknown, so a
  // new entry is never taken for a known one.
  return lookupDb_->Get(hx::Context::Background(), key).has_value();
}

void Root::InsertCuckooId(const std::string& id) {
  if (id.empty()) return;
  addToLookupDb(id);
  if (!Cuckoo->Insert(id)) {
    logger_.Error("Failed to insert item id into cuckoo filter",
                  {{"itemId", id}, {"count", Cuckoo->Size()}});
  }
}

void Root::AddToCuckoo(const std::string& id, const std::string& path) {
  InsertCuckooId(id);
  addToLookupDb(path);
  if (!CuckooFullpath->Insert(path)) {
    logger_.Error("Failed to insert fullpath into cuckoo filter",
                  {{"itemPath", path}, {"count", CuckooFullpath->Size()}});
  }
}

void Root::AddAllToCuckoo(std::span<const event::Item* const> items) {
  if (lookupDb_) {
    std::vector<std::string_view> keys;
    keys.reserve(2 * items.size());
    for (const event::Item* item : items) {
      if (!item->item_id().empty()) keys.push_back(item->item_id());
      keys.push_back(item->fullpath());
    }
    if (auto s = lookupDb_->SetAll(hx::Context::Background(), keys, std::string_view()); !s) {
      for (std::string_view key : keys) {
        logger_.Error("Error while setting lookup db key", {{"key", key}, {"error", s.error()}});
      }
    }
  }
  std::vector<std::string_view> ids, paths;
  ids.reserve(items.size());
  paths.reserve(items.size());
  for (const event::Item* item : items) {
    if (!item->item_id().empty()) ids.push_back(item->item_id());
    paths.push_back(item->fullpath());
  }
  Cuckoo->InsertAll(ids, [this](std::string_view id) {
    logger_.Error("Failed to insert item id into cuckoo filter",
                  {{"itemId", id}, {"count", Cuckoo->Size()}});
  });
  CuckooFullpath->InsertAll(paths, [this](std::string_view path) {
    logger_.Error("Failed to insert fullpath into cuckoo filter",
                  {{"itemPath", path}, {"count", CuckooFullpath->Size()}});
  });
}

void Root::RemoveFromCuckoo(const std::string& id, const std::string& path) {
  if (!id.empty()) (void)Cuckoo->Remove(id);
  (void)CuckooFullpath->Remove(path);
}

void Root::RemoveFromCuckooFullpath(const std::string& path) { (void)CuckooFullpath->Remove(path); }

bool Root::LookupCuckooId(const std::string& id) {
  return Cuckoo->Contain(id) && checkLookupDb(id);
}

bool Root::LookupCuckooFullpath(const std::string& path) {
  return CuckooFullpath->Contain(path) && checkLookupDb(path);
}

hx::Status Root::AddItem(const hx::Context& ctx, const std::string& parent, event::Item item,
                         std::shared_ptr<ItemQueue> queue) {
  const std::string fullpath = item.fullpath();
  if (LookupCuckooFullpath(fullpath)) return {};
  if (!LookupCuckooFullpath(parent)) {
    // Climb only within the folder: the root is its own parent, and the scan registered it.
    if (!IsBelow(Path, parent)) {
      hx::Error err(kNotExist, "no registered directory above " + fullpath + " up to " + Path);
      logger_.Error("Failed to add parent path", {{"parentPath", parent}});
      scanError();
      return std::unexpected(err);
    }
    logger_.Info("Parent path not registered, creating it", {{"parentPath", parent}});
    event::Item parentItem;
    parentItem.set_fullpath(parent);
    parentItem.set_is_dir(true);
    parentItem.set_action(event::CREATE);
    if (auto s = AddItem(ctx, hx::winpath::Dir(parent), std::move(parentItem), queue); !s) {
      logger_.Error("Failed to add parent path", {{"parentPath", parent}});
      scanError();
      return s;
    }
    logger_.Info("Parent path registered", {{"parentPath", parent}});
  }

  auto unlock = itemOperationMu_.LockTwo(parent, fullpath);
  if (LookupCuckooFullpath(fullpath)) return {};
  const store::ItemKey dirKey = store::MakeItemKey(parent);
  auto count = records_->GetNumberOfBatches(ctx, dirKey);
  if (!count) {
    scanError();
    return std::unexpected(hx::join(count.error(), "fetching number of batches"));
  }
  // The last batch is extended as stored: adding to a large directory costs a copy of its last
  // batch, not a decoding and re-encoding of every item in it.
  auto batch = records_->GetRawBatch(ctx, parent, dirKey, *count);
  if (!batch) {
    scanError();
    return std::unexpected(hx::join(batch.error(), "fetching last batch"));
  }
  if (item.is_dir()) {
    if (auto s = records_->ProcessEmptyDir(ctx, fullpath); !s) {
      scanError();
      return std::unexpected(hx::join(s.error(), "processing empty dir"));
    }
  }
  const event::Item* added[] = {&item};
  *batch += store::EncodeItemList(added);
  AddToCuckoo(item.item_id(), fullpath);
  if (auto s = safeSend(ctx, queue.get(), std::make_shared<event::Item>(std::move(item))); !s) {
    return s;
  }
  return records_->SaveRawBatch(ctx, *batch, store::MakeBatchKey(dirKey, *count));
}

hx::Result<std::optional<event::Item>> Root::RemoveItem(const hx::Context& ctx,
                                                        const std::string& path,
                                                        std::shared_ptr<ItemQueue> queue) {
  const std::string parent = hx::winpath::Dir(path);
  auto unlock = itemOperationMu_.LockTwo(parent, path);
  logger_.Debug("Lock acquired while removing item", {{"path", path}});
  if (!LookupCuckooFullpath(path)) {
    logger_.Warn("Fullpath not known, probably already deleted", {{"path", path}});
    return std::optional<event::Item>();
  }
  const store::ItemKey dirKey = store::MakeItemKey(parent);
  std::optional<event::Item> removed;
  hx::Status result;
  auto s = records_->GetBatches(ctx, parent, [&](std::uint16_t n, event::ItemList& batch) {
    auto* items = batch.mutable_items();
    for (int i = 0; i < items->size(); ++i) {
      if (items->Get(i).fullpath() != path) continue;
      removed = items->Get(i);
      items->DeleteSubrange(i, 1);
      if (removed->is_dir()) result = removeDeep(ctx, path, queue.get());
      if (result) result = records_->SaveBatch(ctx, batch, store::MakeBatchKey(dirKey, n));
      return false;
    }
    return true;
  });
  if (!s) return std::unexpected(s.error());
  if (!removed) return hx::Fail(kNotExist, "");
  if (!result) return std::unexpected(result.error());
  return removed;
}

hx::Status Root::removeDeep(const hx::Context& ctx, const std::string& dir, ItemQueue* queue) {
  hx::Status sent;
  auto s = records_->GetDir(ctx, dir, [&](event::Item& item) {
    if (item.is_dir()) {
      if (!removeDeep(ctx, item.fullpath(), queue)) {
        scanError();
        return true;  // this item stays known and unsent
      }
    }
    RemoveFromCuckoo(item.item_id(), item.fullpath());
    item.set_action(event::DELETE);
    sent = safeSend(ctx, queue, std::make_shared<event::Item>(std::move(item)));
    return sent.has_value();
  });
  if (!s) return {};  // nothing stored: nothing to do
  if (!sent) return sent;
  (void)records_->ClearDir(ctx, dir);
  return {};
}

hx::Result<event::Item> Root::FindItem(const hx::Context& ctx, const std::string& path) {
  if (!LookupCuckooFullpath(path)) return hx::Fail(kNotExist, "");
  std::optional<event::Item> found;
  auto s = records_->GetDir(ctx, hx::winpath::Dir(path), [&](event::Item& item) {
    if (item.fullpath() != path) return true;
    found = std::move(item);
    return false;
  });
  if (!s) return std::unexpected(s.error());
  if (!found) return hx::Fail(kNotExist, "");
  return *found;
}

}  // namespace hx::scanner::scan
