// scanner/maestro/report/report.h: the node's in-memory report, served as JSON.
//
// Thread-safety: every operation may be called from any task. Counters are atomic; the list of
// running networkers and the leader's cluster view are guarded by the report's own lock.
// SetIdentifier is called once before the report is served.
#pragma once

#include <memory>
#include <string>

#include "proto/pb/network.pb.h"

namespace hx::scanner::maestro {

class Report {
 public:
  virtual ~Report() = default;
  virtual void SetIdentifier(const std::string& id) = 0;
  virtual void SetAsLeader() = 0;
  virtual void AddError() = 0;
  virtual void AddNetworkReIndex() = 0;
  // Adds (or replaces) the running networker of the record's network; the credentials of the
  // record are never kept.
  virtual void NetworkerStarted(const network::NetworkFolder& folder,
                                const std::string& reportAddr) = 0;
  virtual void NetworkerStopped(const std::string& networkId) = 0;
  virtual void AddNode(const std::string& nodeId) = 0;
  virtual void RemoveNode(const std::string& nodeId) = 0;
  // The report as a JSON object (keys in a fixed order; "cluster_nodes" only on a leader).
  virtual std::string Parse() const = 0;
};

// A report started now, for a program of version `version`.
std::shared_ptr<Report> NewReport(std::string version);

}  // namespace hx::scanner::maestro
