// The media job benchmark's driver.
//   hx_media_job_bench <folder>   runs one media job over the folder and waits for its end
// Prints "<photos> <seconds> <photos per second>" for the job's files and wall time. The job runs
// as the job manager runs it: recursive, transcoding on, at the lowest thread priority.
#include <chrono>
#include <cstdio>
#include <string>

#include "platform/util/media_job_activity.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  Nelvor::Util::MediaJobActivity job(argv[1], true, true);
  auto start = std::chrono::steady_clock::now();
  job.start();
  job.wait();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d %.3f %.2f\n", job.getCompleted(), s, job.getCompleted() / s);
  return 0;
}
