#include "ntfshelper/hx_ntfs_server.h"
#include "ntfshelper/sync/hx_realtime_network_worker.h"

#ifdef _WIN32

int wmain(int argc, wchar_t** argv) { return hxNtfsMain(argc, argv, makeRealtimeWorker); }

#else

#include <signal.h>

int main(int argc, char** argv) {
  // The termination signals stay blocked in every thread: the main thread takes them with
  // sigwait once the service runs. Otherwise one arriving while the service starts, or landing
  // on a worker thread, would end the process by its default action instead of stopping it.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return hxNtfsMain(argc, argv, makeRealtimeWorker);
}

#endif
