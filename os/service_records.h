// os/service_records.h: the registry records of services, shared by every service registry.
//
// What service_registry.h says of records (where they live, their values, which key is a
// service) is written here once; the service registries add the processes. None of these calls
// opens the service manager: callers do that first.
//
// Thread-safety: as the registry store it is given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "os/registry_store.h"
#include "os/service_registry.h"

namespace hx::os {

class ServiceRecords {
 public:
  explicit ServiceRecords(RegistryStore& store) : store_(&store) {}

  // kInvalidArgument for an empty name or one holding "\" or "/".
  static hx::Status CheckName(std::string_view name);
  // The service's key.
  static std::string KeyPath(std::string_view name);

  hx::Result<bool> Exists(std::string_view name) const;
  // kNotFound when there is no such service.
  hx::Status Require(std::string_view name) const;
  hx::Status Create(const ServiceConfig& config) const;
  hx::Status SetStartMode(std::string_view name, ServiceStartMode mode) const;
  hx::Status SetDescription(std::string_view name, std::string_view description) const;
  hx::Result<std::string> CommandLine(std::string_view name) const;
  // The entries of the service's Environment value; none when it has no such value.
  hx::Result<std::vector<std::string>> Environment(std::string_view name) const;
  // Marks the service for deletion, or tells whether it is.
  hx::Status MarkForDelete(std::string_view name) const;
  hx::Result<bool> MarkedForDelete(std::string_view name) const;
  // Removes the key with its subkeys.
  hx::Status Remove(std::string_view name) const;

 private:
  hx::Result<RegistryKey> OpenRecord(std::string_view name, RegistryAccess access) const;
  RegistryStore* store_;
};

}  // namespace hx::os
