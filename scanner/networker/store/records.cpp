#include "scanner/networker/store/records.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <openssl/evp.h>

namespace hx::scanner::store {

ItemKey MakeItemKey(std::string_view path) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(path.data(), path.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  ItemKey key(2 * len, '0');
  for (unsigned int i = 0; i < len; ++i) {
    key[2 * i] = kHex[digest[i] >> 4];
    key[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return key;
}

ItemKey MakeBatchKey(std::string_view dirKey, std::uint32_t n) {
  ItemKey key(dirKey);
  key += "__";
  key += std::to_string(n);
  return key;
}

hx::Result<std::uint16_t> readBatchCount(std::string_view value) {
  if (value.size() < 2) {
    return std::unexpected(hx::join(
        hx::Error(hx::kCorrupt, "expected 2 bytes, got " + std::to_string(value.size())),
        "corrupt batch count value"));
  }
  return static_cast<std::uint16_t>(static_cast<unsigned char>(value[0]) |
                                    (static_cast<unsigned char>(value[1]) << 8));
}

std::string EncodeItemList(std::span<const event::Item* const> items) {
  // Each item is field 1 of the list, length-delimited: tag 0x0A, the size, the item.
  std::string out;
  {
    google::protobuf::io::StringOutputStream raw(&out);
    google::protobuf::io::CodedOutputStream coded(&raw);
    for (const event::Item* item : items) {
      coded.WriteTag(0x0A);
      coded.WriteVarint32(static_cast<std::uint32_t>(item->ByteSizeLong()));
      item->SerializeWithCachedSizes(&coded);
    }
  }
  return out;
}

Records::Records(KeyValueDb& db, ErrorCounters* metrics, hx::log::Logger logger)
    : db_(db), metrics_(metrics), logger_(std::move(logger)) {}

void Records::scanError() {
  if (metrics_ != nullptr) metrics_->AddScanError();
}

hx::Result<std::uint16_t> Records::GetNumberOfBatches(const hx::Context& ctx,
                                                      const ItemKey& dirKey) {
  auto value = db_.Get(ctx, dirKey);
  if (!value) return std::unexpected(value.error());
  return readBatchCount(*value);
}

hx::Status Records::SaveBatch(const hx::Context& ctx, std::span<const event::Item* const> items,
                              const ItemKey& batchKey) {
  return SaveRawBatch(ctx, EncodeItemList(items), batchKey);
}

hx::Status Records::SaveBatch(const hx::Context& ctx, const event::ItemList& items,
                              const ItemKey& batchKey) {
  std::string value;
  if (!items.SerializeToString(&value)) {
    return hx::Fail(hx::kInternal, "encode item list for " + batchKey);
  }
  return db_.Set(ctx, batchKey, value);
}

hx::Status Records::SaveTotalBatchesForPath(const hx::Context& ctx, const ItemKey& dirKey,
                                            std::uint32_t count) {
  if (count > kMaxBatches) {
    return hx::Fail(hx::kLimitReached, "directory has " + std::to_string(count) +
                                           " batches, more than the 65535 a directory can hold");
  }
  const char value[2] = {static_cast<char>(count & 0xFF), static_cast<char>(count >> 8)};
  return db_.Set(ctx, dirKey, std::string_view(value, 2));
}

hx::Status Records::ProcessEmptyDir(const hx::Context& ctx, const std::string& path) {
  const ItemKey dirKey = MakeItemKey(path);
  logger_.Debug("Creating data for empty directory", {{"path", path}, {"dbKey", dirKey}});
  if (auto s = db_.Set(ctx, MakeBatchKey(dirKey, 1), std::string_view()); !s) {
    logger_.Error("Error while saving empty directory batch", {{"path", path}, {"error", s.error()}});
    scanError();
    return s;
  }
  return SaveTotalBatchesForPath(ctx, dirKey, 1);
}

hx::Status Records::ClearDir(const hx::Context& ctx, const std::string& path) {
  const ItemKey dirKey = MakeItemKey(path);
  auto count = GetNumberOfBatches(ctx, dirKey);
  if (!count) return std::unexpected(count.error());
  if (auto s = db_.Unset(ctx, dirKey); !s) return s;
  for (std::uint32_t n = 1; n <= *count; ++n) {
    if (auto s = db_.Unset(ctx, MakeBatchKey(dirKey, n)); !s) return s;
  }
  return {};
}

hx::Result<std::string> Records::GetRawBatch(const hx::Context& ctx, const std::string& path,
                                             const ItemKey& dirKey, std::uint32_t n) {
  auto value = db_.Get(ctx, MakeBatchKey(dirKey, n));
  if (!value) {
    logger_.Error("Error while fetching data from database for path in batches",
                  {{"path", path}, {"batch", n}, {"error", value.error()}});
    scanError();
  }
  return value;
}

hx::Status Records::SaveRawBatch(const hx::Context& ctx, std::string_view encoded,
                                 const ItemKey& batchKey) {
  return db_.Set(ctx, batchKey, encoded);
}

hx::Result<event::ItemList> Records::GetBatch(const hx::Context& ctx, const std::string& path,
                                              const ItemKey& dirKey, std::uint32_t n) {
  auto value = GetRawBatch(ctx, path, dirKey, n);
  if (!value) return std::unexpected(value.error());
  event::ItemList list;
  if (!list.ParseFromString(*value)) {
    hx::Error err(hx::kCorrupt, "undecodable item list in batch " + std::to_string(n));
    logger_.Error("Error while unmarshalling data from db for batch",
                  {{"path", path}, {"batch", n}, {"error", err}});
    scanError();
    return std::unexpected(err);
  }
  return list;
}

hx::Status Records::GetBatches(const hx::Context& ctx, const std::string& path,
                               const BatchFn& yield) {
  const ItemKey dirKey = MakeItemKey(path);
  auto count = GetNumberOfBatches(ctx, dirKey);
  if (!count) return std::unexpected(count.error());
  for (std::uint32_t n = 1; n <= *count; ++n) {
    auto batch = GetBatch(ctx, path, dirKey, n);
    if (!batch) {
      scanError();
      return {};
    }
    if (!yield(static_cast<std::uint16_t>(n), *batch)) {
      logger_.Debug("Loop through items interrupted by application request",
                    {{"path", path}, {"batch", n}, {"total-batches", *count}});
      return {};
    }
  }
  return {};
}

hx::Status Records::GetDir(const hx::Context& ctx, const std::string& path, const ItemFn& yield) {
  return GetBatches(ctx, path, [&](std::uint16_t n, event::ItemList& batch) {
    for (auto& item : *batch.mutable_items()) {
      if (!yield(item)) {
        logger_.Debug("Loop through items interrupted by application request",
                      {{"path", path}, {"batch", n}});
        return false;
      }
    }
    return true;
  });
}

}  // namespace hx::scanner::store
