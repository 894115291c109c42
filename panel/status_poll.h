// panel/status_poll.h: one status pass over the fourteen component rows.
//
// The pass looks for the processes of the four components that can also run outside the service
// manager (httpd.exe, mongod.exe, memcached.exe, hxsched.exe), asks the service manager about
// every row's service and writes each row's status text and the state of its Start and Stop
// buttons:
//   "Running SVC" (Start off, Stop on)  the service is registered and running;
//   "Running"     (Start off, Stop on)  the process runs, but not as the running service;
//   "Not Running" (Start on, Stop off)  not running (service rows: registered, not running);
//   "Not Found"   (both off)            the service is not registered (never for the web
//                                       server, database and memory cache rows).
// The CronTask row shows only its service's state. The toolkit's queries answer false on every
// error, so a service manager that cannot be opened leaves the process rows "Running" or "Not
// Running" and the others "Not Found". An exception during the pass ends it at once, silently:
// the rows not reached keep what they showed.
//
// Thread-safety: the GUI thread only.
#pragma once

#include <string>

#include "panel/component_rows.h"

namespace Nelvor::Sync {

inline constexpr char kRunningService[] = "Running SVC";
inline constexpr char kRunning[] = "Running";
inline constexpr char kNotRunning[] = "Not Running";
inline constexpr char kNotFound[] = "Not Found";
inline constexpr char kWaiting[] = "Waiting....";
inline constexpr char kWaitingFirst[] = "Waiting...............";

// The controls a pass writes.
class StatusRows {
 public:
  virtual ~StatusRows() = default;
  virtual void SetStatusText(RowKey row, const std::string& text) = 0;
  virtual void EnableStart(RowKey row, bool enable) = 0;
  virtual void EnableStop(RowKey row, bool enable) = 0;
};

// One pass in its fixed order; exceptions end it and are swallowed.
void RunStatusPass(StatusRows& rows);

}  // namespace Nelvor::Sync
