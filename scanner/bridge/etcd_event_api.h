// scanner/bridge/etcd_event_api.h: the networker's view of the event API instances, read from
// the records under /services/event-api/nodes (JSON {"Addr": ..., "Token": ...}).
//
// Thread-safety: the table and the round-robin position are guarded by one mutex; any number of
// deliveries may call NextInstance and ActiveAddrs at once while the watch task updates the
// table. Records handed out are never changed afterwards.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/etcd/client.h"
#include "pkg/log/log.h"
#include "scanner/bridge/bridge.h"
#include "scanner/bridge/event_api_record.h"
#include "scanner/bridge/tasks.h"

namespace hx::scanner::bridge {

inline constexpr std::string_view kEventApiNodesPrefix = "/services/event-api/nodes";

class EtcdEventApi final : public EventApi, public ActiveAddrLister {
 public:
  explicit EtcdEventApi(std::shared_ptr<hx::etcd::Client> client,
                        hx::log::Logger logger = hx::log::Default());

  // Loads the records (a record that is not valid JSON fails the call) and follows their changes
  // until `ctx` ends; a bad record met later is logged and skipped.
  hx::Status Initialize(const hx::Context& ctx) override;
  // The next instance in key order, round robin. Waits while none is known; returns null (and
  // no error) when `ctx` ends first.
  hx::Result<std::shared_ptr<const EventApiConnInfo>> NextInstance(const hx::Context& ctx) override;
  std::vector<std::string> ActiveAddrs() override;

 private:
  void Store(const std::string& key, std::string_view value);

  std::shared_ptr<hx::etcd::Client> client_;
  hx::log::Logger logger_;
  std::mutex sync_;  // guards instances_ and rrIndex_
  std::condition_variable_any cond_;
  std::map<std::string, std::shared_ptr<const EventApiConnInfo>> instances_;  // by full key
  uint32_t rrIndex_ = 0;
  Tasks tasks_;
};

}  // namespace hx::scanner::bridge
