// panel/component_rows.h: the fourteen component rows of the main dialog.
//
// One entry per server component, in display order: its label, key, Windows service, the ids
// of its Start and Stop buttons and of its links, and the texts of those links. The first four
// rows form the "Servers" section, the other ten the "Optional" section. Pure data, any thread.
#pragma once

#include <array>
#include <string_view>

namespace Nelvor::Sync {

enum class RowKey {
  Webserver,
  Database,
  CronTask,
  MessageQueue,
  EventsApi,
  NetworkShareScanner,
  Etcd,
  AsyncOrchestrator,
  WebDrm,
  PushService,
  NtfsHelper,
  Memcache,
  DocPreview,
  ContentSearch,
};

inline constexpr int kRowCount = 14;
inline constexpr int kServerRowCount = 4;  // rows 0..3 are the "Servers" section

struct RowLink {
  std::string_view text;  // empty: a blank cell
  int id = 0;
};

struct ComponentRow {
  RowKey key;
  std::string_view key_name;  // "Webserver"
  std::string_view label;     // "Webserver:"
  std::string_view service;   // "Apache2.4"
  int start_id;
  int stop_id;
  RowLink first_link;
  RowLink second_link;
};

// The rows in display order; ComponentRows()[static_cast<int>(key)] is the row of `key`.
const std::array<ComponentRow, kRowCount>& ComponentRows();
inline const ComponentRow& RowOf(RowKey key) { return ComponentRows()[static_cast<int>(key)]; }

// Ids of the miscellaneous links.
inline constexpr int kApplicationFolderId = 20006;
inline constexpr int kResetAdminPasswordId = 20038;
inline constexpr int kCreateSslCsrId = 20030;
inline constexpr int kInstallSslCertId = 20031;

}  // namespace Nelvor::Sync
