// scanner/bridge/etcd_event_api.cpp
#include "scanner/bridge/etcd_event_api.h"

#include <algorithm>

namespace hx::scanner::bridge {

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
