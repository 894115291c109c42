/*
 * Stores each service as a registry key below kServicesKey and treats a key as a service only when
 * it holds both Type and ImagePath. Apart from Create and Remove, the operations that read or
 * change a record go through OpenRecord, which checks the name and the record before opening the
 * key. Nothing is cached: the object holds only a pointer to the store, which must outlive it, and
 * each call reads the store afresh.
 */
#include "os/service_records.h"

namespace hx::os {
namespace {

constexpr std::uint32_t kOwnProcess = 0x10;  // SERVICE_WIN32_OWN_PROCESS
constexpr std::uint32_t kNormalErrors = 1;   // SERVICE_ERROR_NORMAL
constexpr std::uint32_t kAutoStart = 2;      // SERVICE_AUTO_START
constexpr std::uint32_t kDemandStart = 3;    // SERVICE_DEMAND_START

// Automatic gives 2; any other mode gives 3.
std::uint32_t StartValue(ServiceStartMode mode) {
  return mode == ServiceStartMode::kAutomatic ? kAutoStart : kDemandStart;
}

std::unexpected<hx::Error> NoService(std::string_view name) {
  return hx::Fail(hx::kNotFound, "service " + std::string(name) + ": does not exist");
}

}  // namespace

std::string_view ServiceStateName(ServiceState state) {
  switch (state) {
    case ServiceState::kStopped:
      return "stopped";
    case ServiceState::kStartPending:
      return "start pending";
    case ServiceState::kStopPending:
      return "stop pending";
    case ServiceState::kRunning:
      return "running";
  }
  // Reached only for a number outside the enumerators.
  return "stopped";
}

// A backslash separates the parts of a key path, so the name "a\b" would reach the subkey b of
// service a.
hx::Status ServiceRecords::CheckName(std::string_view name) {
  if (name.empty() || name.find_first_of("\\/") != std::string_view::npos)
    return hx::Fail(hx::kInvalidArgument, "service name \"" + std::string(name) + "\": invalid");
  return {};
}

// Joins without checking: "Demo" gives "SYSTEM\CurrentControlSet\Services\Demo". Run CheckName
// first, as Exists and Remove do.
std::string ServiceRecords::KeyPath(std::string_view name) {
  return std::string(kServicesKey) + "\\" + std::string(name);
}

// Looks only at whether the two values are present, not at their types or data. A key holding just
// a Description is answered with false at Type; errors other than kNotFound are passed on, so a
// failing store is not mistaken for a missing service.
hx::Result<bool> ServiceRecords::Exists(std::string_view name) const {
  if (auto ok = CheckName(name); !ok) return std::unexpected(ok.error());
  for (const char* value : {"Type", "ImagePath"}) {
    auto read = store_->ReadValue(KeyPath(name), RegistryView::k64, value);
    if (!read) {
      if (hx::is(read.error(), hx::kNotFound)) return false;
      return std::unexpected(read.error());
    }
  }
  return true;
}

hx::Status ServiceRecords::Require(std::string_view name) const {
  auto exists = Exists(name);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return NoService(name);
  return {};
}

// Turns a key without a full record into kNotFound, even though the key itself could be opened.
hx::Result<RegistryKey> ServiceRecords::OpenRecord(std::string_view name,
                                                   RegistryAccess access) const {
  if (auto ok = Require(name); !ok) return std::unexpected(ok.error());
  return store_->Open(KeyPath(name), access);
}

hx::Status ServiceRecords::Create(const ServiceConfig& config) const {
  auto exists = Exists(config.name);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) {
    // A marked service still exists, so the flag only selects the more exact error. If it cannot
    // be read, the answer falls back to kAlreadyExists.
    auto marked = MarkedForDelete(config.name);
    if (marked && *marked)
      return hx::Fail(kServiceMarkedForDelete,
                      "create service " + config.name + ": marked for delete");
    return hx::Fail(hx::kAlreadyExists, "create service " + config.name + ": exists already");
  }
  // The key may hold values already (a description written first): they stay.
  auto key = store_->Create(KeyPath(config.name));
  if (!key) return std::unexpected(key.error());
  const std::pair<const char*, RegistryValue> values[] = {
      {"DisplayName", RegistryValue::String(config.display_name)},
      {"ErrorControl", RegistryValue::Dword(kNormalErrors)},
      {"ObjectName", RegistryValue::String("LocalSystem")},
      {"Start", RegistryValue::Dword(StartValue(config.start_mode))},
      // The two values that make the key a service come last.
      {"ImagePath", RegistryValue::ExpandString(config.command_line)},
      {"Type", RegistryValue::Dword(kOwnProcess)},
  };
  // Written one at a time in array order, stopping at the first failure without undoing earlier
  // writes. With Type last, a key that did not hold it before still reads as no service after a
  // failure, and Create can be tried again.
  for (const auto& [name, value] : values) {
    if (auto ok = key->Write(name, value); !ok) return ok;
  }
  return {};
}

hx::Status ServiceRecords::SetStartMode(std::string_view name, ServiceStartMode mode) const {
  auto key = OpenRecord(name, RegistryAccess::kReadWrite);
  if (!key) return std::unexpected(key.error());
  return key->Write("Start", RegistryValue::Dword(StartValue(mode)));
}

// Needs an existing service; a bare key gives kNotFound.
hx::Status ServiceRecords::SetDescription(std::string_view name,
                                          std::string_view description) const {
  auto key = OpenRecord(name, RegistryAccess::kReadWrite);
  if (!key) return std::unexpected(key.error());
  return key->WriteString("Description", std::string(description));
}

// A record without ImagePath has already failed in OpenRecord, as that value is part of what makes
// it a service.
hx::Result<std::string> ServiceRecords::CommandLine(std::string_view name) const {
  auto key = OpenRecord(name, RegistryAccess::kRead);
  if (!key) return std::unexpected(key.error());
  return key->ReadString("ImagePath");
}

hx::Result<std::vector<std::string>> ServiceRecords::Environment(std::string_view name) const {
  auto key = OpenRecord(name, RegistryAccess::kRead);
  if (!key) return std::unexpected(key.error());
  auto value = key->Read("Environment");
  if (!value) {
    // Having no Environment value is normal and means no entries, while one of another type is an
    // error below rather than being ignored.
    if (hx::is(value.error(), hx::kNotFound)) return std::vector<std::string>{};
    return std::unexpected(value.error());
  }
  if (value->type != RegistryType::kMultiString)
    return hx::Fail(hx::kInvalidArgument,
                    "service " + std::string(name) + ": Environment is not a list of strings");
  return std::move(value->strings);
}

// Only sets a flag: the record stays and Exists still answers true until Remove is called.
hx::Status ServiceRecords::MarkForDelete(std::string_view name) const {
  auto key = OpenRecord(name, RegistryAccess::kReadWrite);
  if (!key) return std::unexpected(key.error());
  return key->Write("DeleteFlag", RegistryValue::Dword(1));
}

// A missing flag means false, but a missing service is kNotFound.
hx::Result<bool> ServiceRecords::MarkedForDelete(std::string_view name) const {
  auto key = OpenRecord(name, RegistryAccess::kRead);
  if (!key) return std::unexpected(key.error());
  auto flag = key->Read("DeleteFlag");
  if (!flag) {
    if (hx::is(flag.error(), hx::kNotFound)) return false;
    return std::unexpected(flag.error());
  }
  // Only a nonzero number counts as marked; a flag of 0 or of another type reads as not marked.
  return flag->type == RegistryType::kDword && flag->number != 0;
}

// Checks the name but not the record, so it also removes a key that lacks Type or ImagePath. The
// name check matters here because everything below the resulting path is deleted.
hx::Status ServiceRecords::Remove(std::string_view name) const {
  if (auto ok = CheckName(name); !ok) return ok;
  return store_->DeleteTree(KeyPath(name), RegistryView::k64);
}

}  // namespace hx::os
