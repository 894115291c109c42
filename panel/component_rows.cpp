/*
 * Supplies the fixed table that ties each component to its service name, control ids and link
 * texts. It is built on the first call and handed out by reference, and RowOf picks a row from it
 * by the numeric value of the key.
 */
#include "panel/component_rows.h"

namespace Nelvor::Sync {

const std::array<ComponentRow, kRowCount>& ComponentRows() {
  using enum RowKey;
  // The entries must stand in the order of RowKey, because lookups use the key as an index: Etcd
  // has the value 6 and must be the seventh entry. The first four rows put Config in the first
  // link, the others their install link. An empty {} gives a link with no text and id 0.
  static const std::array<ComponentRow, kRowCount> rows = {{
      {Webserver, "Webserver", "Webserver:", "Apache2.4", 20007, 20008, {"Config", 20019},
       {"Make Service", 20021}},
      {Database, "Database", "Database:", "MongoDB", 20010, 20011, {"Config", 20020},
       {"Make Service", 20022}},
      {CronTask, "CronTask", "Cron Task:", "hxsched", 20026, 20027, {"Config", 20028},
       {"Install", 20029}},
      {MessageQueue, "MessageQueue", "Message Queue:", "hxorchestrator", 20041, 20042,
       {"Config", 20044}, {"Install", 20043}},
      {EventsApi, "EventsApi", "Events API (Beta):", "hxeventsapi", 20057, 20058,
       {"Install", 20056}, {"Config", 20059}},
      {NetworkShareScanner, "NetworkShareScanner", "Network Share Scanner (Beta):",
       "hxnetworksharescanner", 20053, 20054, {"Install", 20052}, {"Config", 20055}},
      {Etcd, "Etcd", "Etcd (Beta):", "hxetcd", 20061, 20062, {"Install", 20060},
       {"Config", 20063}},
      {AsyncOrchestrator, "AsyncOrchestrator", "Async (Beta):", "HXAsyncOrchestrator", 20065,
       20066, {"Install", 20064}, {"Config", 20067}},
      {WebDrm, "WebDrm", "WebDRM Service:", "hxwebdrm", 20050, 20051, {"Install", 20049}, {}},
      {PushService, "PushService", "Push Service:", "hxpushservice", 20046, 20047,
       {"Install", 20045}, {"Config", 20048}},
      {NtfsHelper, "NtfsHelper", "Harbex Helper:", "hxntfs", 20016, 20017, {"Install", 20039},
       {"Config", 20040}},
      {Memcache, "Memcache", "Memcache:", "memcached", 20024, 20025, {"Make Service", 20023},
       {}},
      {DocPreview, "DocPreview", "Document Preview:", "hxdocservice", 20036, 20037,
       {"Install", 20035}, {}},
      {ContentSearch, "ContentSearch", "Content Search:", "solrservice", 20033, 20034,
       {"Install", 20032}, {}},
  }};
  return rows;
}

}  // namespace Nelvor::Sync
