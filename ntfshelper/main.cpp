#include "ntfshelper/hx_ntfs_server.h"
#include "ntfshelper/sync/hx_realtime_network_worker.h"

#ifndef _WIN32
#include <signal.h>
#endif

int main(int argc, char** argv) {
#ifndef _WIN32
  // The termination signals stay blocked in every thread: the main thread takes them with
  // sigwait once the service runs. Otherwise one arriving while the service starts, or landing
  // on a worker thread, would end the process by its default action instead of stopping it.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
#endif
  return hxNtfsMain(argc, argv, makeRealtimeWorker);
}
