#include "scanner/fuzz/fuzz_inputs.h"

#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "pkg/fuzzing/bson_input.h"
#include "pkg/fuzzing/invariant.h"
#include "proto/pb/event.pb.h"
#include "proto/pb/network.pb.h"
#include "proto/pb/plain_json.h"
#include "scanner/bridge/event_api_record.h"
#include "scanner/config/value.h"
#include "scanner/maestro/coordinator/coordinator.h"
#include "scanner/networker/scan/warmup/document.h"
#include "scanner/networker/store/records.h"

namespace hx::scanner::fuzz {

using hx::fuzz::Check;

void ConfigValues(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const int bits = 1 + data[0] % 64;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (auto v = config::ParseInt(text, bits)) {
    Check(bits == 64 || (*v >= -(int64_t{1} << (bits - 1)) && *v < (int64_t{1} << (bits - 1))),
          "signed value fits its width");
    auto again = config::ParseInt(std::to_string(*v), bits);
    Check(again.has_value() && *again == *v, "signed value reads back");
  }
  if (auto v = config::ParseUint(text, bits)) {
    Check(bits == 64 || *v < (uint64_t{1} << bits), "unsigned value fits its width");
    auto again = config::ParseUint(std::to_string(*v), bits);
    Check(again.has_value() && *again == *v, "unsigned value reads back");
  }
  (void)config::ParseBool(text);
}

void PlainJsonEvent(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  event::Event read;
  if (!pb::ParsePlainJson(text, read)) return;
  event::Event again;
  Check(pb::ParsePlainJson(pb::PlainJsonText(read), again).has_value(), "event JSON reads back");
  Check(again.SerializeAsString() == read.SerializeAsString(), "event JSON reads back the same");
  event::Event decoded;
  Check(decoded.ParseFromString(read.SerializeAsString()) &&
            decoded.SerializeAsString() == read.SerializeAsString(),
        "event wire form decodes back");
}

void StoreRecords(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t countLength = std::min<std::size_t>(data[0] % 4, rest.size());
  const std::string_view count = rest.substr(0, countLength);
  rest.remove_prefix(countLength);

  const hx::Context ctx = hx::Context::Background();
  auto db = store::NewMemory();
  const std::string path = "\\\\server\\share\\dir";
  const store::ItemKey dirKey = store::MakeItemKey(path);
  Check(db->Set(ctx, dirKey, count).has_value(), "count stored");
  std::uint32_t n = 0;
  for (bool more = true; more;) {
    const std::size_t cut = rest.find("#BT#");
    more = cut != std::string_view::npos;
    Check(db->Set(ctx, store::MakeBatchKey(dirKey, ++n), rest.substr(0, cut)).has_value(),
          "batch stored");
    if (more) rest.remove_prefix(cut + 4);
  }
  store::Records records(*db, nullptr, hx::log::Logger(hx::log::Level::kError, {}));
  (void)records.GetDir(ctx, path, [](event::Item&) { return true; });
}

void WarmupDocument(const std::uint8_t* data, std::size_t size) {
  bson_t doc;
  if (!hx::fuzz::ReadBson(data, size, doc)) return;
  auto decoded = warmup::DecodeDocument(hx::mongo::DocumentView(&doc));
  if (!decoded) Check(!decoded.error().message().empty(), "a refused document names its field");
}

void EtcdRecords(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::string_view value(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      // The library logs each text field that is not UTF-8 as it refuses the record.
      google::protobuf::LogSilencer quiet;
      network::NetworkFolder folder;
      if (!folder.ParseFromArray(value.data(), static_cast<int>(value.size()))) return;
      network::NetworkFolder again;
      Check(again.ParseFromString(folder.SerializeAsString()) &&
                again.SerializeAsString() == folder.SerializeAsString(),
            "a network folder record reads back");
      return;
    }
    case 1: {
      auto command = maestro::DecodeCommand(value);
      if (!command) return;
      auto again = maestro::DecodeCommand(maestro::EncodeCommand(*command));
      Check(again && again->kind == command->kind && again->networkId == command->networkId,
            "a network command reads back");
      return;
    }
    default:
      bridge::DecodeEventApiRecord(value);
  }
}

}  // namespace hx::scanner::fuzz
