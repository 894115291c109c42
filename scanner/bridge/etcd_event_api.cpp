// scanner/bridge/etcd_event_api.cpp
#include "scanner/bridge/etcd_event_api.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "pkg/json/depth.h"

namespace hx::scanner::bridge {

namespace {
bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

hx::Result<EventApiConnInfo> DecodeEventApiRecord(std::string_view json) {
  auto doc = hx::json::Parse(json);
  if (doc.is_discarded()) return hx::Fail(kCorrupt, "invalid JSON in event API record");
  EventApiConnInfo info;
  if (doc.is_null()) return info;
  if (!doc.is_object()) {
    return hx::Fail(kCorrupt, "event API record is not a JSON object");
  }
  // An exact match of the member name wins over one that differs in case.
  for (const auto& [field, target] : {std::pair{std::string_view("Addr"), &info.Addr},
                                      std::pair{std::string_view("Token"), &info.Token}}) {
    const nlohmann::json* value = nullptr;
    if (auto it = doc.find(std::string(field)); it != doc.end()) {
      value = &*it;
    } else {
      for (auto it2 = doc.begin(); it2 != doc.end(); ++it2) {
        if (SameLetters(it2.key(), field)) {
          value = &it2.value();
          break;
        }
      }
    }
    if (value == nullptr || value->is_null()) continue;
    if (!value->is_string()) {
      return hx::Fail(kCorrupt, "event API record member " + std::string(field) + " is not a text");
    }
    *target = value->get<std::string>();
  }
  return info;
}

EtcdEventApi::EtcdEventApi(std::shared_ptr<hx::etcd::Client> client, hx::log::Logger logger)
    : client_(std::move(client)), logger_(std::move(logger)) {}

void EtcdEventApi::Store(const std::string& key, std::string_view value) {
  auto info = DecodeEventApiRecord(value);
  if (!info) {
    logger_.Warn("[Bridge] skipping event API record that is not valid JSON",
                 {{"key", key}, {"error", info.error()}});
    return;
  }
  {
    std::lock_guard lock(sync_);
    instances_[key] = std::make_shared<const EventApiConnInfo>(std::move(*info));
  }
  cond_.notify_all();
}

hx::Status EtcdEventApi::Initialize(const hx::Context& ctx) {
  auto got = client_->Get(kEventApiNodesPrefix, {.prefix = true}, ctx.Token());
  if (!got) return hx::Fail(got.error());
  for (const auto& kv : got->kvs) {
    auto info = DecodeEventApiRecord(kv.value);
    if (!info) return hx::Fail(info.error());
    {
      std::lock_guard lock(sync_);
      instances_[kv.key] = std::make_shared<const EventApiConnInfo>(std::move(*info));
    }
    cond_.notify_all();
  }
  auto watch = client_->WatchKeys(
      kEventApiNodesPrefix, {.prefix = true, .start_revision = got->revision + 1}, ctx.Token());
  if (!watch) return hx::Fail(watch.error());
  std::shared_ptr<hx::etcd::Watch> shared = std::move(*watch);
  tasks_.Start(ctx, [this, shared](const hx::Context& task) {
    while (true) {
      auto resp = shared->Next(task.Token());
      if (!resp) return;
      for (const auto& ev : resp->events) {
        if (ev.type == hx::etcd::Event::Type::kPut) {
          Store(ev.kv.key, ev.kv.value);
        } else {
          std::lock_guard lock(sync_);
          instances_.erase(ev.kv.key);
        }
      }
    }
  });
  return {};
}

hx::Result<std::shared_ptr<const EventApiConnInfo>> EtcdEventApi::NextInstance(
    const hx::Context& ctx) {
  std::unique_lock lock(sync_);
  if (instances_.empty()) {
    logger_.Info("[Bridge] waiting for an EventAPI instance to be available");
    if (!cond_.wait(lock, ctx.Token(), [&] { return !instances_.empty(); })) return nullptr;
    logger_.Info("[Bridge] found EventAPI instance");
  }
  const uint32_t n = static_cast<uint32_t>(instances_.size());
  const uint32_t index = rrIndex_ % n;
  rrIndex_ = (rrIndex_ + 1) % n;
  auto it = instances_.begin();  // keys in byte order
  std::advance(it, index);
  return it->second;
}

std::vector<std::string> EtcdEventApi::ActiveAddrs() {
  std::lock_guard lock(sync_);
  std::vector<std::string> out;
  out.reserve(instances_.size());
  for (const auto& [key, info] : instances_) out.push_back(info->Addr);
  return out;
}

}  // namespace hx::scanner::bridge
