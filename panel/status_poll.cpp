/*
 * Fills the status rows in two phases, without keeping anything between passes. The first looks
 * for the processes in kProcessRows, marks each hit in a local array and writes a provisional
 * text. The second walks kPassOrder and settles text and buttons, from that array for rows marked
 * true and from the service manager for all rows it has not already settled. Output goes only
 * through the caller's StatusRows.
 */
#include "panel/status_poll.h"

#include <array>

#include "panel/toolkit.h"

namespace Nelvor::Sync {
namespace {

struct ProcessRow {
  RowKey row;
  const char* process;
};

constexpr std::array<ProcessRow, 4> kProcessRows = {{{RowKey::Webserver, "httpd.exe"},
                                                     {RowKey::Database, "mongod.exe"},
                                                     {RowKey::Memcache, "memcached.exe"},
                                                     {RowKey::CronTask, "hxsched.exe"}}};

// The rows after phase 1, in pass order; true marks a process row.
constexpr std::array<std::pair<RowKey, bool>, 14> kPassOrder = {{
    {RowKey::Webserver, true},
    {RowKey::PushService, false},
    {RowKey::WebDrm, false},
    {RowKey::NetworkShareScanner, false},
    {RowKey::EventsApi, false},
    {RowKey::Etcd, false},
    {RowKey::AsyncOrchestrator, false},
    {RowKey::Database, true},
    {RowKey::NtfsHelper, false},
    {RowKey::ContentSearch, false},
    {RowKey::DocPreview, false},
    {RowKey::Memcache, true},
    {RowKey::CronTask, false},
    {RowKey::MessageQueue, false},
}};

std::string ServiceOf(RowKey row) { return std::string(RowOf(row).service); }

// A null text leaves the row's current text alone and changes only the buttons.
void Show(StatusRows& rows, RowKey row, const char* text, bool start, bool stop) {
  if (text != nullptr) rows.SetStatusText(row, text);
  rows.EnableStart(row, start);
  rows.EnableStop(row, stop);
}

}  // namespace

void RunStatusPass(StatusRows& rows) {
  try {
    std::array<bool, kRowCount> found{};
    for (const auto& [row, process] : kProcessRows) {
      int pid = 0;
      if (!FindProcessByName(process, pid)) continue;
      found[static_cast<int>(row)] = true;
      // This text lasts only for rows marked true in kPassOrder. CronTask is marked false, so with
      // hxsched.exe found and its service unregistered it reads "Running" here and "Not Found"
      // after the second phase.
      rows.SetStatusText(row, QueryServiceRunning(ServiceOf(row)) ? kRunningService : kRunning);
    }
    for (const auto& [row, process_row] : kPassOrder) {
      const std::string service = ServiceOf(row);
      if (process_row) {
        if (found[static_cast<int>(row)]) {
          // The first phase already chose between "Running" and "Running SVC", so the text stays.
          Show(rows, row, nullptr, false, true);
        } else if (QueryServiceRunning(service)) {
          Show(rows, row, kRunningService, false, true);
        } else {
          Show(rows, row, kNotRunning, true, false);
        }
      } else if (!IsServiceRegistered(service)) {
        Show(rows, row, kNotFound, false, false);
      } else if (QueryServiceRunning(service)) {
        Show(rows, row, kRunningService, false, true);
      } else {
        Show(rows, row, kNotRunning, true, false);
      }
    }
  } catch (...) {
    // The next pass starts again from the beginning.
  }
}

}  // namespace Nelvor::Sync
