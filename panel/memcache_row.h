// panel/memcache_row.h: the Memcache row.
//
// memcached\memcached.exe runs as the service `memcached` ("-d runservice -l 127.0.0.1") or,
// without a service, as a plain process ("-l 127.0.0.1") started in the memcached folder that
// outlives the panel. Start and Install first end the first running memcached.exe; Stop ends it
// only when no service is registered. The handlers change the working folder to the memcached
// folder for their main step and set it back to the install root. Thread-safety: GUI thread.
#pragma once

namespace Nelvor::Sync {

void OnMemcacheStart();
void OnMemcacheStop();
void OnMemcacheInstall();
void KillMemcacheProcess();

}  // namespace Nelvor::Sync
