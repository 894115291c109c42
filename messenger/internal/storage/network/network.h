// messenger/internal/storage/network/network.h: the network folders the messenger serves.
//
// LiveNetworks is the one list of live networks of a process, shared by the reader (its only
// writer), the event writer, the HTTP network list and the publisher. It keeps insertion order
// and is guarded by a readers-writer lock, so every operation is safe from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace hx::messenger::network {

struct Network {
  std::string network_id;  // 24 lower-case hexadecimal digits of the external's id
  std::string tenant;
  std::string path;
  int32_t sync_ts = 0;  // a larger value asks for a reindex

  bool operator==(const Network&) const = default;
};

class LiveNetworks {
 public:
  // The first listed network with this id.
  std::optional<Network> Get(const std::string& network_id) const;
  // Appends the network, or when its id is listed already, takes only its sync time stamp.
  void Add(const Network& network);
  // Removes the first listed network with the same id; nothing when none matches.
  void Remove(const Network& network);
  // A copy of the whole list, in order.
  std::vector<Network> List() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<Network> networks_;  // guarded by mu_
};

// A change of the list found by a scan, handed to the publisher.
enum class EventKind { kCreated, kDeleted, kReindex };
struct Event {
  EventKind kind;
  Network network;
  const Network& Get() const { return network; }
};
inline Event NewEventNetworkCreated(Network n) { return {EventKind::kCreated, std::move(n)}; }
inline Event NewEventNetworkDeleted(Network n) { return {EventKind::kDeleted, std::move(n)}; }
inline Event NewEventNetworkReindex(Network n) { return {EventKind::kReindex, std::move(n)}; }

}  // namespace hx::messenger::network
