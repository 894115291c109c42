#include "messenger/internal/storage/network/network.h"

#include <algorithm>

namespace hx::messenger::network {

std::optional<Network> LiveNetworks::Get(const std::string& network_id) const {
  std::shared_lock lock(mu_);
  for (const auto& n : networks_)
    if (n.network_id == network_id) return n;
  return std::nullopt;
}

void LiveNetworks::Add(const Network& network) {
  std::unique_lock lock(mu_);
  for (auto& n : networks_) {
    if (n.network_id == network.network_id) {
      n.sync_ts = network.sync_ts;
      return;
    }
  }
  networks_.push_back(network);
}

void LiveNetworks::Remove(const Network& network) {
  std::unique_lock lock(mu_);
  auto it = std::find_if(networks_.begin(), networks_.end(),
                         [&](const Network& n) { return n.network_id == network.network_id; });
  if (it != networks_.end()) networks_.erase(it);
}

std::vector<Network> LiveNetworks::List() const {
  std::shared_lock lock(mu_);
  return networks_;
}

}  // namespace hx::messenger::network
