// pkg/etcd/testing/forwarding_client.h: a Client that hands every call to another one. Tests
// derive from it and override the one or two calls where they inject a fault or an
// interleaving, keeping the real server behind everything else.
#pragma once

#include <memory>

#include "pkg/etcd/client.h"

namespace hx::etcd::testing {

// Code that holds a Client reference reaches an override through virtual dispatch: overriding Txn
// affects both Enqueue and TakeIfUnchanged, while the clearing in QueueReader::Open goes through
// Delete. Calls that the inner client makes on itself do not come back through this object.
class ForwardingClient : public Client {
 public:
  // `inner` must not be null, since each call dereferences it unchecked.
  explicit ForwardingClient(std::shared_ptr<Client> inner) : inner_(std::move(inner)) {}

  hx::Result<GetResult> Get(std::string_view key, const GetOptions& options,
                            std::stop_token stop) override {
    return inner_->Get(key, options, stop);
  }
  hx::Result<PutResult> Put(std::string_view key, std::string_view value, const PutOptions& options,
                            std::stop_token stop) override {
    return inner_->Put(key, value, options, stop);
  }
  hx::Result<DeleteResult> Delete(std::string_view key, const DeleteOptions& options,
                                  std::stop_token stop) override {
    return inner_->Delete(key, options, stop);
  }
  // The result is passed on whole, so a lost comparison stays a success with `succeeded` false,
  // distinct from an error.
  hx::Result<TxnResult> Txn(const std::vector<Compare>& compare, const std::vector<Op>& then,
                            const std::vector<Op>& otherwise, std::stop_token stop) override {
    return inner_->Txn(compare, then, otherwise, stop);
  }
  hx::Status Compact(int64_t revision, bool physical, std::stop_token stop) override {
    return inner_->Compact(revision, physical, stop);
  }
  hx::Result<LeaseGrant> Grant(int64_t ttl_seconds, std::stop_token stop) override {
    return inner_->Grant(ttl_seconds, stop);
  }
  hx::Status Revoke(int64_t lease, std::stop_token stop) override {
    return inner_->Revoke(lease, stop);
  }
  hx::Result<LeaseTimeToLive> TimeToLive(int64_t lease, bool keys, std::stop_token stop) override {
    return inner_->TimeToLive(lease, keys, stop);
  }
  // The callbacks are taken by value and moved on, so an override that wants to wrap them must do
  // so before forwarding.
  hx::Result<std::unique_ptr<KeepAlive>> KeepAliveLease(int64_t lease,
                                                        KeepAliveCallbacks callbacks) override {
    return inner_->KeepAliveLease(lease, std::move(callbacks));
  }
  // The returned watch is the inner client's own object; faults in its Next() need a wrapped
  // Watch, not just an override here.
  hx::Result<std::unique_ptr<Watch>> WatchKeys(std::string_view key, const WatchOptions& options,
                                               std::stop_token stop) override {
    return inner_->WatchKeys(key, options, stop);
  }

 protected:
  // Protected so that an override can still reach the real server, before or after the fault it
  // injects.
  std::shared_ptr<Client> inner_;
};

}  // namespace hx::etcd::testing
