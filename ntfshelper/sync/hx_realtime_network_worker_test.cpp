// The realtime worker: its status before the scanner has anything, and a stop that does not sit
// out the scanner's waits.
#include "ntfshelper/sync/hx_realtime_network_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "ntfshelper/testing/log_capture.h"
#include "pkg/testenv/certs.h"

namespace {

TEST(RealtimeWorker, StopWakesTheFolderListRetryAtOnce) {
  hx::testenv::TestFolder dir("realtime-worker");
  const std::string ini = (dir.path() / "realtimeconfig.ini").string();
  // No database answers: the folder list cannot be read and the scanner waits to retry.
  std::ofstream(ini)
      << "[databases]\nsettingsdb=mongodb://127.0.0.1:9/?serverSelectionTimeoutMS=100"
      << "\nsyncdb=mongodb://127.0.0.1:9/?serverSelectionTimeoutMS=100\n";
  hx::ntfs::testing::LogCapture log;
  HXRealtimeFileScanner::Options options;
  options.iniPath = ini;
  HXRealtimeNetworkWorker worker({{"C:\\data", "D:\\mirror"}}, options);
  worker.start();
  // The scanner may not exist yet or has no folder list; both give an empty text.
  EXPECT_EQ(worker.statusText(), "");
  for (int i = 0; i < 200 && !log.has("Cursor Failure: "); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Shows that the scanner has met the unreachable database; stopping earlier would not test the
  // retry wait.
  ASSERT_TRUE(log.has("Cursor Failure: "));
  const auto began = std::chrono::steady_clock::now();
  worker.stop();
  // The scanner's retry wait defaults to 60 s and the worker's own wait is 5 s, so sitting out
  // either one would break the two-second bound.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  // run has dropped its scanner by now, so the text is empty again.
  EXPECT_EQ(worker.statusText(), "");
  for (const char* line :
       {"Startup HXRealtimeNetworkWorker Thread", "Startup HXRealtimeFileScanner Thread",
        "Shutdown HXRealtimeNetworkWorker Thread", "Shutdown HXRealtimeFileScanner Thread",
        "HXRealtimeFileScanner Thread exited", "HXRealtimeNetworkWorker Thread exited"}) {
    EXPECT_TRUE(log.has(line)) << line;
  }
}

TEST(RealtimeWorker, FactoryMakesAWorkerOverThePathMap) {
  // The worker is not started, so no scanner exists behind the empty status.
  auto worker = makeRealtimeWorker({});
  ASSERT_TRUE(worker);
  EXPECT_EQ(worker->statusText(), "");
}

}  // namespace

namespace {

TEST(RealtimeStatus, RecordsAreWrittenWithEscapedPathsAndUnsignedCounters) {
  HXRealtimeFileScanner scanner({});
  EXPECT_EQ(scanner.statusText(), "");
  Nelvor::Sync::ExternalFolder a;
  a.virtualPath = "/EXTERNAL/R&D <x>";
  // The path already holds a character reference; its ampersand must be escaped once more so that
  // a reader gets this text back and not the letter A.
  a.localPath = "D:\\R&D\\&#x41;";
  a.recordCount = 7;
  a.activeCount = 5;
  // Written as unsigned 32 bits, so -1 comes out as 4294967295, two to the 32nd less one.
  a.pushedCount = -1;  // wrapped past the largest count
  Nelvor::Sync::ExternalFolder b;
  b.virtualPath = "/EXTERNAL/B";
  b.localPath = "E:\\B";
  scanner.setStatusRecords({a, b});
  EXPECT_EQ(
      scanner.statusText(),
      "<realtime_record><path>/EXTERNAL/R&amp;D &lt;x&gt;</path><fspath>D:\\R&amp;D\\&amp;#x41;"
      "</fspath><total>7</total><active>5</active><pushed>4294967295</pushed>"
      "</realtime_record><realtime_record><path>/EXTERNAL/B</path><fspath>E:\\B</fspath>"
      "<total>0</total><active>0</active><pushed>0</pushed></realtime_record>");
}

}  // namespace
